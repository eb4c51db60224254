#include "core/records/metric.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr FieldDef kMetricFields[] = {
    {"id", Presence::Required},           {"task_name", Presence::Required},
    {"job_id", Presence::Required},       {"wall_time_ns", Presence::Required},
    {"memory_bytes", Presence::Required}, {"succeeded", Presence::Required},
    {"recorded_at", Presence::Required},  {"namespace", Presence::Optional},
};

DocStatus read_metric_field(DocReader& r, MetricEntry& e, size_t i) {
  switch (i) {
    case 0: return r.read_string(e.id);
    case 1: return r.read_string(e.task_name);
    case 2: return r.read_string(e.job_id);
    case 3: return r.read_i64(e.wall_time_ns);
    case 4: return r.read_i64(e.memory_bytes);
    case 5: return r.read_bool(e.succeeded);
    case 6: return r.read_i64(e.recorded_at);
    default: return read_opt(r, e.ns, &DocReader::read_string);
  }
}

}  // namespace

Result<MetricEntry> MetricEntry::deserialize(std::string_view document) {
  return read_record<MetricEntry>(document, "MetricEntry", kMetricFields, 7, read_metric_field);
}

std::string write_metric_entry_document(const MetricEntry& e) {
  DocWriter w;
  w.str("id", e.id)
      .str("task_name", e.task_name)
      .str("job_id", e.job_id)
      .i64("wall_time_ns", e.wall_time_ns)
      .i64("memory_bytes", e.memory_bytes)
      .boolean("succeeded", e.succeeded)
      .i64("recorded_at", e.recorded_at)
      .opt_str("namespace", e.ns);
  return std::move(w).finish();
}

}  // namespace tarvon
