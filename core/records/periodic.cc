#include "core/records/periodic.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr FieldDef kPeriodicFields[] = {
    {"name", Presence::Required},     {"task_name", Presence::Required}, {"cron_expr", Presence::Required},
    {"args", Presence::Optional},     {"kwargs", Presence::Optional},    {"queue", Presence::Required},
    {"enabled", Presence::Required},  {"last_run", Presence::Optional},  {"next_run", Presence::Required},
    {"timezone", Presence::Optional}, {"namespace", Presence::Optional},
};

DocStatus read_periodic_field(DocReader& r, PeriodicEntry& p, size_t i) {
  switch (i) {
    case 0: return r.read_string(p.name);
    case 1: return r.read_string(p.task_name);
    case 2: return r.read_string(p.cron_expr);
    case 3: return read_opt(r, p.args, &DocReader::read_bytes);
    case 4: return read_opt(r, p.kwargs, &DocReader::read_bytes);
    case 5: return r.read_string(p.queue);
    case 6: return r.read_bool(p.enabled);
    case 7: return read_opt(r, p.last_run, &DocReader::read_i64);
    case 8: return r.read_i64(p.next_run);
    case 9: return read_opt(r, p.timezone, &DocReader::read_string);
    default: return read_opt(r, p.ns, &DocReader::read_string);
  }
}

}  // namespace

Result<PeriodicEntry> PeriodicEntry::deserialize(std::string_view document) {
  return read_record<PeriodicEntry>(document, "PeriodicEntry", kPeriodicFields, 10, read_periodic_field);
}

std::string write_periodic_entry_document(const PeriodicEntry& p) {
  DocWriter w;
  w.str("name", p.name)
      .str("task_name", p.task_name)
      .str("cron_expr", p.cron_expr)
      .opt_bytes("args", p.args)
      .opt_bytes("kwargs", p.kwargs)
      .str("queue", p.queue)
      .boolean("enabled", p.enabled)
      .opt_i64("last_run", p.last_run)
      .i64("next_run", p.next_run)
      .opt_str("timezone", p.timezone)
      .opt_str("namespace", p.ns);
  return std::move(w).finish();
}

}  // namespace tarvon
