#include "core/records/task_log.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr FieldDef kTaskLogFields[] = {
    {"id", Presence::Required},      {"job_id", Presence::Required},    {"task_name", Presence::Required},
    {"level", Presence::Required},   {"message", Presence::Required},   {"extra", Presence::Optional},
    {"logged_at", Presence::Required}, {"namespace", Presence::Optional},
};

DocStatus read_task_log_field(DocReader& r, LogEntry& e, size_t i) {
  switch (i) {
    case 0: return r.read_string(e.id);
    case 1: return r.read_string(e.job_id);
    case 2: return r.read_string(e.task_name);
    case 3: return r.read_string(e.level);
    case 4: return r.read_string(e.message);
    case 5: return read_opt(r, e.extra, &DocReader::read_string);
    case 6: return r.read_i64(e.logged_at);
    default: return read_opt(r, e.ns, &DocReader::read_string);
  }
}

}  // namespace

Result<LogEntry> LogEntry::deserialize(std::string_view document) {
  return read_record<LogEntry>(document, "LogEntry", kTaskLogFields, 7, read_task_log_field);
}

std::string write_log_entry_document(const LogEntry& e) {
  DocWriter w;
  w.str("id", e.id)
      .str("job_id", e.job_id)
      .str("task_name", e.task_name)
      .str("level", e.level)
      .str("message", e.message)
      .opt_str("extra", e.extra)
      .i64("logged_at", e.logged_at)
      .opt_str("namespace", e.ns);
  return std::move(w).finish();
}

}  // namespace tarvon
