#include "core/sql/catalog_records_rows.h"

#include <optional>
#include <utility>

#include "core/sql/insert_rows.h"
#include "core/sql/record_columns.h"

namespace tarvon::sql {

// These readers' messages name no record ("row has N columns, expected M"),
// and a row may carry columns after its select list's.

Result<CircuitBreakerState> circuit_breaker_from_row(const RowView& row) {
  return record_from_row(row, "", circuit_breaker_fields, circuit_breakers_columns, RowWidth::AtLeast);
}

Result<PeriodicEntry> periodic_entry_from_row(const RowView& row) {
  return record_from_row(row, "", periodic_entry_fields, periodic_tasks_columns, RowWidth::AtLeast);
}

Result<MetricEntry> metric_entry_from_row(const RowView& row) {
  return record_from_row(row, "", metric_entry_fields, task_metrics_columns, RowWidth::AtLeast);
}

Result<LogEntry> log_entry_from_row(const RowView& row) {
  return record_from_row(row, "", log_entry_fields, task_logs_columns, RowWidth::AtLeast);
}

Result<ReplayHistoryEntry> replay_entry_from_row(const RowView& row) {
  return record_from_row(row, "", replay_entry_fields, replay_history_columns, RowWidth::AtLeast);
}

Result<SubEntry> sub_entry_from_row(const RowView& row) {
  return record_from_row(row, "", sub_entry_fields, topic_subscriptions_columns, RowWidth::AtLeast);
}

// A topic's name is its key, not a field of TopicEntry: the key column,
// which the record reader steps over, is read on its own.
Result<std::pair<std::string, TopicEntry>> topic_entry_from_row(const RowView& row) {
  auto entry = record_from_row(row, "", topic_entry_fields, topics_columns, RowWidth::AtLeast);
  if (!entry) return fail(std::move(entry.error()));
  auto name = row.text_at(0);
  if (!name) return fail(std::move(name.error()));
  return std::pair{std::move(*name), std::move(*entry)};
}

}  // namespace tarvon::sql
