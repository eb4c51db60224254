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
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records/circuit_breaker_state.h"
#include "core/records/core_error.h"
#include "core/records/job.h"
#include "core/storage/coord_records.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/job_reads.h"
#include "core/storage/sqlite/sqlite_pool.h"
#include "core/storage/sqlite/sqlite_tx.h"
#include "core/storage/topic_origin.h"
#include "core/storage/unique_enqueue_result.h"
#include "core/storage/wake.h"
#include "core/util/notify.h"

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
