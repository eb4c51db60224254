// The UPDATE statements of the job store. The SET list comes first, so on
// PostgreSQL its binds take the lowest numbers and the WHERE clause
// continues after them. Many are compare-and-set writes: the WHERE clause
// carries the state the writer expects and the changed-row count tells the
// caller whether its write took effect; zero rows is never an error here.
//
// Job namespaces (`ns`): for the jobs statements a given namespace appends
// AND namespace = ? and none appends nothing (every namespace matches). The
// queue_state, periodic_tasks and worker-drain statements use the exact
// scope: namespace = ? or namespace IS NULL, so without a namespace only the
// default scope matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sql/changesets.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

using OptNs = std::optional<std::string>;

// Pending to running: status 1, started_at, guarded by id and status 0.
Statement jobs_claim_update(const std::string& id, int64_t started_at);
// The same claim answering the claimed row, its job columns as
// jobs_by_id_select reads them; no row when the job was not pending.
Statement jobs_claim_returning_update(const std::string& id, int64_t started_at);
// The same claim for a list of ids (one chunk, see id_chunks): each job of
// the list still pending becomes running at `started_at`.
Statement jobs_claim_by_ids_update(std::vector<std::string> ids, int64_t started_at);
// Marks the listed pending jobs (one chunk) blocked on a dependency, or
// releases them (`blocked` false); a job already so is left as it is.
// Binds: blocked, the ids, status 0, not blocked.
Statement jobs_blocked_update(std::vector<std::string> ids, bool blocked);
// Undoes a claim this call made: running back to pending with started_at
// cleared, guarded by id and status 1.
Statement jobs_unclaim_update(const std::string& id);
// Running to pending, due at `wake_at` (a durable sleep's wake time, or a
// put-back's now): started_at, completed_at and error cleared, guarded by
// status 1.
Statement jobs_back_to_pending_update(const std::string& id, int64_t wake_at);
// Forced requeue of a running job: pending at `now`, cleared fields,
// cancel_requested 0, guarded by status 1.
Statement jobs_requeue_update(const std::string& id, int64_t now);
// Back to pending at `retry_at` with retry_count + 1; no status guard.
Statement jobs_retry_update(const std::string& id, int64_t retry_at, const OptNs& ns);
// Back to pending at `scheduled_at`; no status guard.
Statement jobs_reschedule_update(const std::string& id, int64_t scheduled_at, const OptNs& ns);
// cancel_requested 1 on a running job.
Statement jobs_cancel_request_update(const std::string& id, const OptNs& ns);
// The caller has checked 0 <= progress <= 100.
Statement jobs_progress_update(const std::string& id, int32_t progress, const OptNs& ns);
Statement jobs_debounce_slide_update(const std::string& id, int64_t scheduled_at);
Statement jobs_debounce_replace_update(const std::string& id, int64_t scheduled_at, const std::string& payload);

// Hands the claim of `job_id` from `old_worker_id` to `new_worker_id`.
Statement execution_claims_reclaim_update(const std::string& job_id, const std::string& old_worker_id,
                                          const std::string& new_worker_id, int64_t claimed_at,
                                          std::optional<int64_t> epoch);
// Clears a settle deadline that is set and at or before `cutoff`.
Statement execution_claims_settle_update(const std::string& job_id, int64_t cutoff);

// acked true on an unacked delivery.
Statement topic_deliveries_ack_update(const std::string& topic, const std::string& subscription_name,
                                      const std::string& message_id);
// lease_expires_at 0 on an unacked delivery: due again at once.
Statement topic_deliveries_nack_update(const std::string& topic, const std::string& subscription_name,
                                       const std::string& message_id);
// Moves a "log" subscription's cursor forward only (NULL or smaller).
Statement topic_subscriptions_cursor_update(const std::string& topic, const std::string& subscription_name,
                                            const std::string& cursor);
Statement topic_subscriptions_active_update(const std::string& topic, const std::string& subscription_name,
                                            bool active);

Statement distributed_locks_extend_update(const std::string& lock_name, const std::string& owner_id,
                                          int64_t expires_at);
Statement dashboard_settings_compare_and_set_update(const std::string& key, const std::string& expected,
                                                    const std::string& value, int64_t updated_at);

// paused true, paused_at.
Statement queue_state_pause_update(const std::string& queue_name, const OptNs& ns, int64_t paused_at);
// The row keyed by the entry's name and namespace.
Statement periodic_tasks_upsert_update(const PeriodicEntry& entry);
Statement periodic_tasks_enabled_update(const std::string& name, const OptNs& ns, bool enabled);
// Only while next_run is still `fired_run`.
Statement periodic_tasks_schedule_update(const std::string& name, const OptNs& ns, int64_t fired_run,
                                         int64_t last_run, int64_t next_run);

// Every statement below changes the one worker of the id and namespace
// (workers_key_predicate).
//
// A registration over a stored row: every value the row carries, an absent
// optional one keeping the stored value.
Statement workers_upsert_update(const WorkerRecord& row);
// The same registration taking the entry: only while it records the row's
// own process, or (with `seen_heartbeat`) its heartbeat is still at most
// that value.
Statement workers_take_update(const WorkerRecord& row, std::optional<int64_t> seen_heartbeat);
Statement workers_status_update(const std::string& worker_id, const OptNs& ns, const std::string& status);
// last_heartbeat = the store's now.
Statement workers_heartbeat_update(const std::string& worker_id, const OptNs& ns,
                                   const std::optional<std::string>& resource_health);
// The same, only while the entry records `process`.
Statement workers_own_heartbeat_update(const std::string& worker_id, const OptNs& ns,
                                       const std::optional<std::string>& resource_health,
                                       const WorkerProcess& process);
// last_heartbeat and started_at = the store's now: a registration's stamps.
Statement workers_stamp_update(const std::string& worker_id, const OptNs& ns);
// status "draining".
Statement workers_drain_update(const std::string& worker_id, const OptNs& ns);
// status "draining", only while the entry records `process`
// (workers_own_predicate).
Statement workers_own_drain_update(const std::string& worker_id, const OptNs& ns, const WorkerProcess& process);

}  // namespace tarvon::sql
