// SET assignments and changesets: what follows SET in an UPDATE and
// DO UPDATE SET in an upsert.
//
// The left side of every assignment is the bare column; a column on the
// right (an increment, the ELSE of the next-run CASE) is qualified. An
// always-written element whose nullable value is missing binds a typed NULL
// (the column is cleared); an optional element without a value is left out
// and the column keeps its stored value. Only the circuit-breaker and worker
// upsert changesets have optional elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/insert_rows.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

using Changeset = std::vector<Assignment>;

// Single assignments, each also usable alone as a SET list.
Assignment periodic_tasks_enabled_assignment(bool enabled);
Assignment execution_claims_settle_deadline_ms_assignment(std::optional<int64_t> settle_deadline_ms);
Assignment topic_deliveries_acked_assignment(bool acked);
Assignment topic_deliveries_lease_expires_at_assignment(int64_t lease_expires_at);
Assignment distributed_locks_expires_at_assignment(int64_t expires_at);
Assignment topic_subscriptions_active_assignment(bool active);
Assignment topic_subscriptions_cursor_assignment(const std::string& cursor);
Assignment jobs_scheduled_at_assignment(int64_t scheduled_at);
Assignment jobs_cancel_requested_assignment(int32_t cancel_requested);
Assignment jobs_progress_assignment(int32_t progress);
Assignment workers_status_assignment(const std::string& status);

// Computed assignments.
// retry_count = (jobs.retry_count + ?)
Assignment jobs_retry_count_increment_assignment(int32_t increment);
// attempts = (topic_deliveries.attempts + ?)
Assignment topic_deliveries_attempts_increment_assignment(int32_t increment);
// Has the stored schedule changed? Without a new timezone:
// (cron_expr != ?) OR (timezone IS NOT NULL); with one:
// ((cron_expr != ?) OR (timezone IS NULL)) OR (timezone != ?).
Expr periodic_tasks_schedule_changed_predicate(const std::string& cron_expr, const std::optional<std::string>& tz);
// next_run = CASE WHEN (changed) THEN (?) ELSE (periodic_tasks.next_run) END:
// the stored next run stays unless the schedule changed.
Assignment periodic_tasks_next_run_case_assignment(const std::string& cron_expr,
                                                   const std::optional<std::string>& tz, int64_t next_run);

Changeset queue_state_pause_changeset(bool paused, int64_t paused_at);
Changeset periodic_tasks_schedule_changeset(int64_t last_run, int64_t next_run);

// A registration written again over its stored schedule: task_name,
// cron_expr, args, kwargs, queue, timezone (NULL when absent) and the
// next-run CASE; name, enabled, last_run and namespace are never touched.
Changeset periodic_tasks_upsert_changeset(const PeriodicEntry& p);

Changeset dashboard_settings_value_changeset(const std::string& value, int64_t updated_at);
Changeset jobs_claim_changeset(int32_t status, int64_t started_at);
Changeset jobs_debounce_changeset(int64_t scheduled_at, const std::string& payload);

// The columns that put a job back to pending; the three nullable ones are
// NULL when absent (always written).
struct JobsRescheduleValues {
  int32_t status = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
};
Changeset jobs_reschedule_changeset(const JobsRescheduleValues& v);
Changeset jobs_requeue_changeset(const JobsRescheduleValues& v, int32_t cancel_requested);
Changeset jobs_retry_changeset(const JobsRescheduleValues& v, int32_t increment);

Changeset topics_declare_changeset(const std::string& mode, std::optional<int64_t> retention_ms);
// From the subscription's record: task_name, queue, durable,
// owner_worker_id, priority, max_retries, timeout_ms, mode (NULL when absent).
Changeset topic_subscriptions_upsert_changeset(const SubEntry& row);
Changeset topic_deliveries_lease_changeset(bool acked, int32_t attempts_increment, int64_t lease_expires_at,
                                           int64_t delivered_at);
// The heartbeat is the store's now (store_now_ms), never the sender's.
Changeset workers_heartbeat_changeset(const std::optional<std::string>& resource_health);
Changeset execution_claims_reclaim_changeset(const std::string& worker_id, int64_t claimed_at,
                                             std::optional<int64_t> epoch);

// The next three write the row's insert values again, column for column.
Changeset rate_limits_upsert_changeset(const RateLimitsInsertRow& row);
// Every column; absent last_failure_at, opened_at, half_open_at are bound
// as NULL (a save writes the whole record).
Changeset circuit_breakers_upsert_changeset(const CircuitBreakerState& row);
// Absent optional fields are left out.
Changeset workers_upsert_changeset(const WorkerRecord& row);
// The same for a take of the entry: the run it records (host, pid,
// identity, token) is the taker's wholly, a value the row has none of cleared
// instead of kept from the process before.
Changeset workers_take_changeset(const WorkerRecord& row);

}  // namespace tarvon::sql
