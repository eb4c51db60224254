// SqliteStorage: the SQLite variant of Storage, a handle over one database
// file shared by every thread of the process.
//
// Copies share everything: the connection pool (up to 8 connections, each
// with the store's pragmas), the wake list, the dispatcher's notify and the
// push-listener flag. The store lives until its last copy is dropped.
//
// Every operation follows one frame: compute what it needs first (now, ids),
// take a pooled connection (CoreError::Pool when none comes within the
// connection timeout), run one statement or one immediate transaction on it,
// and give the connection back on every path. with_connection and
// with_immediate_transaction are that frame for the operations of this store.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records/audit.h"
#include "core/records/circuit_breaker_state.h"
#include "core/base/core_error.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay.h"
#include "core/records/task_log.h"
#include "core/storage/coord_records.h"
#include "core/storage/dead_letter_reads.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/job_reads.h"
#include "core/storage/job_road.h"
#include "core/db/sqlite/sqlite_pool.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/storage/side_records.h"
#include "core/storage/topic_origin.h"
#include "core/storage/unique_enqueue_result.h"
#include "core/storage/wake.h"
#include "core/base/notify.h"

namespace tarvon {

class QuotaCache;
namespace sql {
struct JobsInsertRow;
}  // namespace sql

class SqliteStorage {
 public:
  // The pool settings of the store, for `db_path` and `max_size`
  // connections.
  static SqlitePoolOptions pool_options(std::string db_path, uint32_t max_size);

  // Opens the database file at `db_path` (a plain path; missing parent
  // directories are created), fills the pool of `max_size` (at least 1)
  // connections and, when `auto_migrate` is set, migrates; a failed
  // migration fails the open.
  static Result<SqliteStorage> open(std::string db_path, uint32_t max_size, bool auto_migrate);
  // The same with every pool setting given (tests shorten the timeouts).
  static Result<SqliteStorage> open_with(SqlitePoolOptions options, bool auto_migrate);

  // Whether the table schema_migrations exists; creates nothing.
  Result<bool> is_migrated() const;
  // Applies the pending migrations, then archives the terminal jobs.
  Result<MigrationReport> migrate() const;
  // Moves complete, dead and cancelled jobs whose completed_at is before
  // `cutoff` from jobs to archived_jobs; the count of rows copied (a job
  // already archived is removed from jobs but not counted).
  Result<uint64_t> archive_old_jobs(int64_t cutoff) const;

  // The value of a dashboard_settings row, nullopt when unset.
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Inserts the row or replaces its value and updated_at.
  Result<void> set_setting(std::string_view key, std::string_view value) const;

  // ---- Enqueue (enqueue fronts with their wake-ups). ----

  // Each enqueue builds its jobs before the database is touched, then checks
  // every dependency and writes the rows in one immediate transaction: a
  // dependency must be a job of the same namespace that is live and neither
  // dead nor cancelled, or archived complete; otherwise the call fails with
  // CoreError::DependencyNotFound and writes nothing (for a batch: nothing of
  // the batch).
  Result<Job> enqueue(const EnqueueRequest& request) const;
  // The stored jobs in request order. A dependency may name any job of the
  // same batch and namespace.
  Result<std::vector<Job>> enqueue_batch(const std::vector<EnqueueRequest>& requests) const;
  // The live (pending or running) holder of the request's unique key in its
  // namespace with already_existed set, or the newly inserted job.
  Result<UniqueEnqueueResult> enqueue_unique(const EnqueueRequest& request) const;
  // One transaction over the batch; a later request sees the jobs earlier
  // ones inserted (same key: the earlier job comes back).
  Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch(const std::vector<EnqueueRequest>& requests) const;
  // Folds a burst into one pending job: the unclaimed pending job of the
  // same key and namespace slides to now + window (never past its
  // created_at + max wait), or a new job starts a window.
  Result<Job> enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const;
  // Writes each dead job the quota shed as a dead-letter entry carrying
  // `note` as its metadata, and archives it as dead, in one transaction.
  Result<void> record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const;
  // After completions: wakes the local dispatcher when some job depends on
  // one of `completed_ids` and a wake listener runs. Only logs its failures.
  void notify_ready_dependents(const std::vector<std::string>& completed_ids) const;
  // The quota cache of admission, shared by every copy of the store.
  QuotaCache& quota_cache() const { return *quota_cache_; }

  // Job rows a batch enqueue writes per savepoint.
  static constexpr size_t kJobInsertGroup = 50;

  // The transaction bodies and their steps. Each runs inside the open
  // immediate transaction of `c` and returns the first failure, after which
  // the frame rolls back.
  static Result<void> check_dependencies_live(PooledConn& c, const std::string& dependency_id,
                                              const std::optional<std::string>& ns);
  static Result<void> insert_job_with_dependencies(PooledConn& c, const Job& job,
                                                   const std::vector<std::string>& depends_on);
  static Result<void> insert_job_dependencies(PooledConn& c, const std::string& job_id,
                                              const std::vector<std::string>& depends_on);
  // At most kJobInsertGroup rows inside one savepoint; the rows inserted.
  static Result<size_t> insert_jobs_nested_tx(PooledConn& c, std::span<const sql::JobsInsertRow> rows);
  static Result<std::optional<Job>> find_job_by_unique_key(PooledConn& c, const std::string& unique_key,
                                                           const std::optional<std::string>& ns);
  static Result<std::optional<Job>> find_debounce_target(PooledConn& c, const std::optional<std::string>& ns,
                                                         const std::string& debounce_key);
  static Result<void> enqueue_tx(PooledConn& c, const Job& job, const std::vector<std::string>& depends_on);
  static Result<UniqueEnqueueResult> enqueue_unique_tx(PooledConn& c, const Job& job,
                                                       const std::vector<std::string>& depends_on);
  // `job` carries created_at now and scheduled_at now + window.
  static Result<Job> enqueue_debounced_tx(PooledConn& c, const Job& job, const std::string& debounce_key,
                                          int64_t max_wait_ms, bool replace_payload,
                                          std::optional<int64_t> max_pending,
                                          const std::vector<std::string>& depends_on);
  static Result<std::vector<Job>> enqueue_batch_tx(PooledConn& c, const std::vector<Job>& jobs,
                                                   const std::vector<std::vector<std::string>>& depends_on,
                                                   const std::vector<std::optional<TopicOrigin>>& origins);
  static Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch_tx(
      PooledConn& c, const std::vector<Job>& jobs, const std::vector<std::vector<std::string>>& depends_on);
  static Result<void> record_shed_jobs_tx(PooledConn& c, const std::vector<Job>& jobs,
                                          const std::vector<std::string>& errors, std::string_view note,
                                          int64_t now);

  // ---- Job reads, dependencies, error history, statistics and listings. ----

  // A job by id from jobs, else from archived_jobs (has_deps false, no
  // debounce_key). With `ns`, a job whose namespace is absent or another is
  // absent, and a live job outside `ns` hides an archived one.
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const;
  // The ids the job depends on, and the ids depending on it. With `ns`, a
  // job not found in that namespace has none; without, the edges are read
  // whether or not the job exists.
  Result<std::vector<std::string>> get_dependencies(const std::string& id,
                                                    const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependents(const std::string& id, const std::optional<std::string>& ns) const;
  // The job's failed attempts, attempt ascending; namespace rule as above.
  Result<std::vector<JobError>> get_job_errors(const std::string& id, const std::optional<std::string>& ns) const;
  // Jobs per status over both tables (every namespace when `ns` is absent).
  // A status counted in archived_jobs reports the archive's count, not the
  // sum with jobs.
  Result<StatusCounts> stats(const std::optional<std::string>& ns) const;
  Result<StatusCounts> stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const;
  // The same per queue: a queue named by any row of either table has an entry.
  Result<std::map<std::string, StatusCounts>> stats_all_queues(const std::optional<std::string>& ns) const;
  // Pending jobs of `queue` in every namespace: one COUNT.
  Result<int64_t> count_pending_by_queue(const std::string& queue) const;

  // Job listings: summary jobs (empty payload, no result), newest created
  // first. A status filter picks the one table that can hold the status
  // (pending and running: jobs; the others: archived_jobs); without one both
  // tables are read and merged in memory.
  Result<std::vector<Job>> list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const;
  Result<std::vector<Job>> list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const;
  Result<std::vector<Job>> list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const;
  // Keyset pages in created_at DESC, id DESC order after `after`; a limit
  // below 1 gives an empty list without a query.
  Result<std::vector<Job>> list_jobs_after(const JobFilters& filters, int64_t limit,
                                           const std::optional<JobCursor>& after) const;
  Result<std::vector<Job>> list_live_jobs_after(const JobFilters& filters, int64_t limit,
                                                const std::optional<JobCursor>& after) const;
  Result<std::vector<Job>> list_archived_jobs_after(const JobFilters& filters, int64_t limit,
                                                    const std::optional<JobCursor>& after) const;
  // The archive by completion time, newest first (rows without completed_at
  // last); `ns` filters when given.
  Result<std::vector<Job>> list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                               const std::optional<std::string>& ns) const;

  // ---- The job road: claims, outcomes, dead letters, cancellation, execution claims. ----
  // A namespace argument either scopes (count_queue_jobs: absent means the
  // jobs without one) or guards a job given by id (absent means no check).

  // Claims up to `batch` due pending jobs across `queues` in order, one
  // immediate transaction per queue, marking them running. Jobs past their
  // expires_at are archived as cancelled ("expired before execution") on the
  // way. When a later queue fails, the jobs claimed from earlier queues are
  // put back to pending before the error is returned, so none is left
  // running without a dispatcher.
  Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                     const std::optional<std::string>& ns, uint32_t batch,
                                     const std::unordered_set<std::string>& lifo_queues) const;
  // The per-job fallback: the first job any queue yields.
  Result<ClaimedJob> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                           const std::optional<std::string>& ns,
                                           const std::unordered_set<std::string>& lifo_queues) const;
  // Puts a job back to pending at `scheduled_at`; JobNotFound when no row.
  Result<void> reschedule_job(const std::string& id, int64_t scheduled_at, const std::optional<std::string>& ns) const;
  // Jobs of `status` in the exact namespace scope.
  Result<int64_t> count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const;
  // Running jobs of a task (every namespace when `ns` is absent).
  Result<int64_t> count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const;

  // Inside an open transaction: the claim candidates of one queue, in
  // dispatch order (dispatch rows: no payload, no result).
  static Result<std::vector<Job>> select_due_jobs(PooledConn& c, const std::string& queue, int64_t now,
                                                  const std::optional<std::string>& ns, int64_t limit,
                                                  bool newest_first);
  // Inside an open transaction: are all of the job's dependencies complete?
  // A dependency found in neither table counts as complete.
  static Result<bool> filter_ready_jobs(PooledConn& c, const std::string& id);
  // Inside an open transaction: archives the job as cancelled, "expired
  // before execution".
  static Result<Job> expire_claimed_job(PooledConn& c, const std::string& id, int64_t now);

  // Inside an open transaction: writes the job's final row to archived_jobs
  // and deletes its jobs, job_steps and execution_claims rows.
  static Result<void> archive_job_row(PooledConn& c, const Job& job);
  // Running job to complete and archived; JobNotFound when not running (or
  // in another namespace).
  Result<void> complete_job(const std::string& id, const std::optional<Bytes>& result,
                            const std::optional<std::string>& ns) const;
  // All or nothing, one metric row per job.
  Result<void> complete_jobs(const std::vector<JobCompletion>& completions, const std::optional<std::string>& ns) const;
  Result<void> schedule_retry(const std::string& id, int64_t retry_at, const std::optional<std::string>& ns) const;
  // Archives the job as cancelled, "cancelled by request", and cancels its
  // pending dependents ("dependency cancelled: <id>"); a missing job is no
  // error.
  Result<void> mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const;
  Result<void> record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                const std::optional<std::string>& ns) const;
  // A running job back to pending at `at`; false when it was not running.
  Result<bool> requeue_job(const std::string& id, int64_t at) const;
  // Flags a running job for cooperative cancellation; false when not running.
  Result<bool> request_cancel(const std::string& id, const std::optional<std::string>& ns) const;
  Result<bool> is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const;
  // 0..100; above fails with "progress must be between 0 and 100".
  Result<void> update_progress(const std::string& id, uint32_t progress, const std::optional<std::string>& ns) const;

  // Inside an open transaction: writes the dead-letter entry and archives the
  // stored job as dead (nothing to archive when the row is gone).
  static Result<void> dead_letter_job_row(PooledConn& c, const Job& job, const std::string& error,
                                          const std::optional<std::string>& metadata, bool shed, int64_t now);
  // Dead-letters the job and cancels its pending transitive dependents
  // ("dependency failed: <id>") in one immediate transaction: either both
  // happen or neither. The dependents cancelled.
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& metadata, bool shed) const;
  // Cancels the pending transitive dependents of `id` with "<reason>: <id>".
  Result<std::vector<Job>> cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                      const std::optional<std::string>& ns) const;
  // Inside an open transaction: the cascade over `id`'s dependents.
  static Result<std::vector<Job>> cascade_in_transaction(PooledConn& c, const std::string& id,
                                                         const std::string& reason,
                                                         const std::optional<std::string>& ns, int64_t now);
  // Inside an open transaction: cancels the pending transitive dependents of
  // a job that ended cancelled (by request, by its own task, or expired)
  // with "dependency cancelled: <id>".
  static Result<std::vector<Job>> cascade_cancellation(PooledConn& c, const std::string& id,
                                                       const std::optional<std::string>& ns, int64_t now);
  // Cancels one pending job and its pending dependents ("dependency
  // cancelled") in one immediate transaction. (cancelled, dependents).
  Result<std::pair<bool, std::vector<Job>>> cancel_job(const std::string& id,
                                                       const std::optional<std::string>& ns) const;
  // Inside an open transaction: archives each job as cancelled with `reason`.
  static Result<std::vector<Job>> cancel_jobs_with_reason(PooledConn& c, std::vector<Job> jobs, int64_t now,
                                                          const std::string& reason);
  // Bulk cancellations in transactions of 500; the number of jobs ended.
  // Expiry cancels the dependents of each expired job too.
  Result<uint64_t> expire_pending_jobs(int64_t now) const;
  Result<uint64_t> expire_pending_jobs_with_callback(
      int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const;
  Result<uint64_t> revoke_task(const std::string& task_name) const;
  Result<uint64_t> purge_queue(const std::string& queue) const;

  // The new epoch, or none when the job already has a claim.
  Result<std::optional<int64_t>> claim_execution(const std::string& id, const std::string& owner) const;
  Result<std::vector<std::optional<int64_t>>> claim_executions(const std::vector<std::string>& ids,
                                                               const std::string& owner) const;
  Result<void> clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const;
  // Hands the claim from `old_owner` to `new_owner` under a new epoch.
  Result<std::optional<int64_t>> reclaim_execution(const std::string& id, const std::string& old_owner,
                                                   const std::string& new_owner) const;
  // True when nothing was settled.
  Result<bool> settle_claim(const std::string& id, SettleGuard guard, const std::optional<std::string>& ns) const;
  // Deletes claims taken before `cutoff` whose deadline is unset or passed,
  // except those of jobs still running; the number deleted.
  Result<uint64_t> purge_execution_claims(int64_t cutoff) const;
  Result<std::vector<OverdueJob>> list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const;
  Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                         const std::optional<std::string>& ns) const;
  // True when the result is superseded (the attempt no longer owns the job).
  Result<bool> check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                  std::optional<int64_t> epoch, const std::optional<std::string>& ns) const;

  // ---- Dead-letter administration (sqlite_dead_letter_admin.cc). ----

  // Entries newest failure first, without their payload; `ns` filters when
  // given. A limit below 1 gives an empty list without a query.
  Result<std::vector<DeadJobEntry>> dead_letters(int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters_after(const DeadLetterKeysetPage& page) const;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) const;
  // True when the entry existed (in `ns`, when given) and is gone.
  Result<bool> delete_dead(const std::string& id, const std::optional<std::string>& ns) const;
  // Every entry of the task (in `ns`, when given); the number deleted.
  Result<uint64_t> purge_dead_by_task(const std::string& task_name, const std::optional<std::string>& ns) const;

  // ---- Coordination: queue pause, rate-limit tokens, circuit breakers, settings, locks, workers. ----

  // In sqlite_coord.cc and sqlite_coord_workers.cc. Namespaces are exact: an
  // absent namespace means the default scope, never every namespace. Now is
  // now_unix_ms().

  // Marks the queue paused in its namespace (refreshing paused_at when it
  // already is), in one immediate transaction.
  Result<void> pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const;
  // Deletes the queue's pause row; resuming a running queue changes nothing.
  Result<void> resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const;
  // The paused queues of exactly this namespace, in no fixed order.
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& ns) const;
  // Takes `cost` tokens from the bucket `key` (created full), refilled at
  // `refill_rate` per second up to `max_tokens`; true when granted.
  Result<bool> take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const;

  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) const;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const;
  // Inserts or replaces the whole record of its task.
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) const;

  // Every (key, value), in no fixed order.
  Result<std::vector<std::pair<std::string, std::string>>> list_settings() const;
  // True when a row was deleted.
  Result<bool> delete_setting(std::string_view key) const;
  // Compare-and-set: with `expected`, writes only over exactly that value;
  // without, writes only when the key is unset. True when written.
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value) const;

  // Takes the lock when it is free or expired; a live lock refuses every
  // caller, its owner included. expires_at = now + ttl_ms (saturating).
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const;
  // Moves the owner's expiry to now + ttl_ms while its row exists, expired
  // or not; false for anyone else.
  Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const;
  // Deletes the owner's row; false for anyone else.
  Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) const;
  // The stored row, expired or not.
  Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) const;
  // Deletes every lock with expires_at <= `now`; the number deleted.
  Result<uint64_t> reap_expired_locks(int64_t now) const;

  // Replaces the worker's row: status "active", heartbeat and start now.
  Result<void> register_worker(const WorkerRegistration& registration) const;
  Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& ns) const;
  // Deletes the workers whose heartbeat is older than 30000 ms; their ids.
  Result<std::vector<std::string>> reap_dead_workers() const;
  Result<void> deregister_worker(std::string_view worker_id) const;
  // Ids of the workers (every namespace) with last_heartbeat >= cutoff.
  Result<std::vector<std::string>> list_live_workers(int64_t cutoff) const;
  // Marks the worker of that namespace draining; true when a row changed.
  Result<bool> request_worker_drain(std::string_view worker_id, const std::optional<std::string>& ns) const;
  Result<void> set_worker_status(std::string_view worker_id, bool draining) const;
  // Renews the heartbeat; nullopt for an unregistered worker, else whether
  // a drain was requested.
  Result<std::optional<bool>> worker_heartbeat(std::string_view worker_id,
                                               const std::optional<std::string>& resource_health) const;

  // Transaction bodies of the operations above, on a connection already
  // inside the right transaction (immediate; exclusive for the lock).
  static Result<void> pause_queue_tx(PooledConn& c, std::string_view queue_name,
                                     const std::optional<std::string>& ns, int64_t now);
  static Result<bool> take_tokens_tx(PooledConn& c, std::string_view key, double max_tokens, double refill_rate,
                                     int64_t now, uint32_t count);
  static Result<bool> acquire_lock_tx(PooledConn& c, std::string_view lock_name, int64_t now,
                                      std::string_view owner_id, int64_t ttl_ms);

  // ---- Side records: task logs, audit records, metrics, replay history, periodic tasks. ----

  // In sqlite_records.cc and sqlite_periodic.cc. Writes set the id (UUIDv7)
  // and the time (now) themselves and check nothing else.

  Result<void> write_task_log(const TaskLogLine& line) const;
  // The job's lines, oldest first; with `ns`, only that namespace's.
  Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const;
  // Lines logged at or after since_ms, newest first, at most `limit`.
  Result<std::vector<LogEntry>> query_task_logs(const TaskLogFilter& filter) const;
  // One immediate transaction, records in order; a record whose id (or any
  // unique key) is stored already is skipped; any other failure rolls the
  // whole batch back. An empty batch takes no connection.
  Result<void> append_audit_records(const std::vector<AuditRecord>& records) const;
  Result<void> record_metric(const std::string& task_name, const std::string& job_id, int64_t wall_time_ns,
                             int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) const;
  // Metrics recorded at or after since_ms, newest first.
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, int64_t since_ms,
                                               const std::optional<std::string>& ns) const;
  Result<void> record_replay(const ReplayRecord& replay) const;
  // The replays of one job, newest first, in every namespace.
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id) const;

  // Refuses a registration carrying kwargs (CoreError::Config, nothing
  // written), else upserts; after a unique-key race the upsert runs once more.
  Result<void> register_periodic(const PeriodicRegistration& reg) const;
  // Updates the (namespace, name) row, keeping next_run unless the cron
  // expression or time zone changed, or inserts it; one immediate transaction.
  Result<void> upsert_periodic_task(const PeriodicRegistration& reg) const;
  // The schedules of exactly this namespace, in no fixed order.
  Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& ns) const;
  Result<bool> delete_periodic(const std::string& name, const std::optional<std::string>& ns) const;
  // Enabled schedules with next_run <= now; every namespace when `ns` is absent.
  Result<std::vector<PeriodicEntry>> list_due_periodic(int64_t now, const std::optional<std::string>& ns) const;
  // True when a row matched.
  Result<bool> set_periodic_enabled(const std::string& name, bool enabled, const std::optional<std::string>& ns) const;
  // Succeeds whether or not a row matched.
  Result<void> update_periodic_schedule(const std::string& name, int64_t last_run, int64_t next_run,
                                        const std::optional<std::string>& ns) const;

  static Result<void> append_audit_records_tx(PooledConn& c, const std::vector<AuditRecord>& records);
  static Result<void> upsert_periodic_task_tx(PooledConn& c, const std::optional<std::string>& ns,
                                              const PeriodicRegistration& reg);

  // Runs `body(PooledConn&)` on a pooled connection and returns its result.
  template <typename Body>
  std::invoke_result_t<Body&, PooledConn&> with_connection(Body&& body) const {
    auto lease = pool_->get();
    if (!lease) return fail(std::move(lease.error()));
    return body(**lease);
  }

  // with_connection around an immediate transaction.
  template <typename Body>
  std::invoke_result_t<Body&, PooledConn&> with_immediate_transaction(Body&& body) const {
    return with_connection([&](PooledConn& c) { return immediate_transaction(c, body); });
  }

  SqlitePool& pool() const { return *pool_; }
  WakeHint& wake_hint() const { return *wake_hint_; }
  Notify& dispatch_notify() const { return *dispatch_notify_; }
  // Set when a scheduler of this process starts its wake listener; never cleared.
  std::atomic<bool>& push_listener_active() const { return *push_listener_active_; }

 private:
  explicit SqliteStorage(std::shared_ptr<SqlitePool> pool);

  std::shared_ptr<SqlitePool> pool_;
  std::shared_ptr<WakeHint> wake_hint_;
  std::shared_ptr<Notify> dispatch_notify_;
  std::shared_ptr<std::atomic<bool>> push_listener_active_;
  std::shared_ptr<QuotaCache> quota_cache_;
};

}  // namespace tarvon
