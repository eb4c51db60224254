// The reads of the side records: replay history, task logs, the worker
// registry of a namespace and the audit-log purge batches.
//
// Retention cut-offs are strict (a row exactly at the cut-off stays);
// "since" bounds are inclusive. Only the replay history and the task-log
// reads have an ORDER BY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/expr.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// The batch size of the task-log and audit-log purges.
inline constexpr int64_t kRecordPurgeBatch = 500;

// id, original_job_id, replay_job_id, replayed_at, original_result,
// replay_result, original_error, replay_error: a ReplayHistoryEntry.
std::vector<Expr> replay_history_select_columns();
// replayed_at DESC, then id DESC: newest replay first, one order for a millisecond's replays.
Ordering replay_history_newest_first();
// The replays of one original job, newest first.
Select replay_history_by_original_select(std::string original_job_id);

// id, job_id, task_name, level, message, extra, logged_at, namespace: a
// LogEntry.
std::vector<Expr> task_logs_select_columns();
// The log lines of one job, oldest first; with a namespace, only its lines.
Select task_logs_by_job_select(std::string job_id, const std::optional<std::string>& ns);
// What task_logs_recent_select filters on besides its start instant.
struct TaskLogQuery {
  int64_t since_ms = 0;  // inclusive
  std::optional<std::string> task_name;
  std::optional<std::string> level;
  std::optional<std::string> ns;
  int64_t limit = 0;
};
// The lines logged at or after `since_ms`, newest first, at most `limit`;
// binds since, task, level, namespace (each when given), limit.
Select task_logs_recent_select(const TaskLogQuery& query);
// The ids of at most `limit` lines logged before the cut-off, in no order.
Select task_logs_purge_ids_select(int64_t cutoff_ms, int64_t limit = kRecordPurgeBatch);
// How many lines were logged before the cut-off.
Select task_logs_count_before(int64_t cutoff_ms);

// The workers of one scope (exact: no namespace lists only the workers
// registered without one), 16 columns, in the store's order.
Select workers_by_namespace_select(const std::optional<std::string>& ns);

// The ids of at most 500 audit records of the namespace recorded before the
// cut-off, of one access kind when given.
Select audit_log_expired_ids_select(std::string ns, int64_t cutoff_ms, const std::optional<std::string>& access);

}  // namespace tarvon::sql
