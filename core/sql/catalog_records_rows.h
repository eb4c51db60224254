// Readers of the coordination and record rows: each turns one row read
// through the matching select list of the catalogue into its record, by
// position in select-list order. Both SQL stores read through RowView, so
// the column-to-field mapping is written once.
//
//   circuit_breakers_select_columns      CircuitBreakerState (14 columns)
//   periodic_tasks_select_columns        PeriodicEntry (11)
//   task_metrics_select_columns          MetricEntry (8)
//   task_logs_select_columns             LogEntry (8)
//   replay_history_select_columns        ReplayHistoryEntry (8)
//   topic_subscriptions_select_columns   SubEntry (13)
//   topics_select_columns                the topic's name and its TopicEntry (4)
//
// A row with fewer columns than the list, or a column of another type, is a
// CoreError::Storage; a NULL in a column the record cannot leave empty reads
// as that type's failure.
#pragma once

#include <string>
#include <utility>

#include "core/records/circuit_breaker_state.h"
#include "core/base/core_error.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay.h"
#include "core/records/task_log.h"
#include "core/records/topic.h"
#include "core/sql/row_view.h"

namespace tarvon::sql {

Result<CircuitBreakerState> circuit_breaker_from_row(const RowView& row);
Result<PeriodicEntry> periodic_entry_from_row(const RowView& row);
Result<MetricEntry> metric_entry_from_row(const RowView& row);
Result<LogEntry> log_entry_from_row(const RowView& row);
Result<ReplayHistoryEntry> replay_entry_from_row(const RowView& row);
Result<SubEntry> sub_entry_from_row(const RowView& row);
// (name, entry): a topic's name is its key, not a field of TopicEntry.
Result<std::pair<std::string, TopicEntry>> topic_entry_from_row(const RowView& row);

}  // namespace tarvon::sql
