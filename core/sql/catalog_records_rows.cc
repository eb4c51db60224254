#include "core/sql/catalog_records_rows.h"

#include <optional>
#include <utility>

#include "core/sql/insert_rows.h"
#include "core/sql/record_columns.h"

namespace tarvon::sql {

namespace {

// A record read through the select list made from its table's columns.
template <class F, size_t N>
Result<typename F::Record> described_from_row(const RowView& row, const F (&fields)[N], const TableColumns& cols) {
  typename F::Record rec{};
  const int expected = static_cast<int>(cols.size());
  if (row.column_count() < expected) {
    return fail(CoreError::storage("row has " + std::to_string(row.column_count()) + " columns, expected " +
                                   std::to_string(expected)));
  }
  if (auto r = read_record_row(row, rec, fields, cols); !r) return fail(std::move(r.error()));
  return rec;
}

}  // namespace

Result<CircuitBreakerState> circuit_breaker_from_row(const RowView& row) {
  return described_from_row(row, circuit_breaker_fields, circuit_breakers_columns);
}

Result<PeriodicEntry> periodic_entry_from_row(const RowView& row) {
  return described_from_row(row, periodic_entry_fields, periodic_tasks_columns);
}

Result<MetricEntry> metric_entry_from_row(const RowView& row) {
  return described_from_row(row, metric_entry_fields, task_metrics_columns);
}

Result<LogEntry> log_entry_from_row(const RowView& row) {
  return described_from_row(row, log_entry_fields, task_logs_columns);
}

Result<ReplayHistoryEntry> replay_entry_from_row(const RowView& row) {
  return described_from_row(row, replay_entry_fields, replay_history_columns);
}

Result<SubEntry> sub_entry_from_row(const RowView& row) {
  return described_from_row(row, sub_entry_fields, topic_subscriptions_columns);
}

// A topic's name is its key, not a field of TopicEntry: the key column,
// which the record reader steps over, is read on its own.
Result<std::pair<std::string, TopicEntry>> topic_entry_from_row(const RowView& row) {
  auto entry = described_from_row(row, topic_entry_fields, topics_columns);
  if (!entry) return fail(std::move(entry.error()));
  auto name = row.text_at(0);
  if (!name) return fail(std::move(name.error()));
  return std::pair{std::move(*name), std::move(*entry)};
}

}  // namespace tarvon::sql
