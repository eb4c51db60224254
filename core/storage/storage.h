// Storage: the one value that stands for the configured store: the front
// every caller outside the backends uses.
//
// The front holds its backend through the store contract (store.h) alone:
// it never names a backend type, and no caller that includes this header
// sees a driver header. Each operation calls the backend operation of the
// same name with the same arguments and returns its result unchanged; the
// few that add behaviour of their own (migrate's contract check, the
// wake-ups of the local dispatcher) say so below.
//
// The front owns the state that lives in this process only, whatever the
// store: the wake hints and the dispatcher's notify (a store without a
// listener learns of this process's enqueues through them), the flag that a
// push-mode run loop listens, and admission's quota cache. It opens no
// transaction, takes no lock and holds no connection of its own.
//
// clone() (like a copy) shares the backend and the process-local state with
// the source and may move to another thread. Every operation blocks the
// calling thread until the backend answers. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/dead_letter.h"
#include "core/records/step_record.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/job_reads.h"
#include "core/storage/job_road.h"
#include "core/storage/store.h"
#include "core/storage/unique_enqueue_result.h"

namespace tarvon {

class Notify;
class QuotaCache;
class WakeHint;

class Storage {
 public:
  // A front over `backend`, with process-local state of its own.
  explicit Storage(std::shared_ptr<const Store> backend);

  // A second handle on the same store.
  Storage clone() const { return *this; }

  // The backend, through its contract.
  const Store& backend() const { return *backend_; }
  // What the store offers beyond the common contract.
  StoreCapabilities capabilities() const { return caps_; }
  // A second handle whose payload bound is `bound` when that is below the
  // store's (the store's otherwise), sharing everything else: a test walks
  // every call that stores a payload at the bound and one byte over without
  // writing the store's 64 MiB at each.
  Storage with_payload_bound(uint64_t bound) const;
  // The store's change watch (store.h), or null.
  Result<void> verify_identity() const { return backend_->verify_identity(); }
  std::unique_ptr<ChangeWatch> watch_changes(std::function<void()> on_change) const {
    return backend_->watch_changes(std::move(on_change));
  }
  // The store's own wake-ups (store.h), or null.
  std::unique_ptr<ChangeWatch> subscribe_wakes(const std::optional<std::string>& ns,
                                               const std::vector<std::string>& queues,
                                               std::function<void(std::optional<int64_t>)> on_wake) const {
    return backend_->subscribe_wakes(ns, queues, std::move(on_wake));
  }

  // ---- Process-local state, shared by every clone. ----

  // Due instants and the due-now flag this process's enqueues leave for its
  // dispatcher (wake.h), and the notify that wakes it.
  WakeHint& wake_hint() const;
  Notify& dispatch_notify() const;
  // Set when a scheduler of this process starts its wake listener; never
  // cleared. Completions then announce dependents that became ready.
  std::atomic<bool>& push_listener_active() const;

  // Applies the pending migrations and archives terminal jobs, then checks
  // the contract floor: a floor this build does not meet fails the call
  // after the schema is already current.
  Result<MigrationReport> migrate() const;
  Result<bool> is_migrated() const;
  // Refuses this build when the stored contract floor is above its level
  // or is not a level.
  Result<void> check_storage_contract() const;

  Result<uint64_t> archive_old_jobs(int64_t cutoff) const;

  // The workflow store over this store, scoped to `ns` (workflow_store.h);
  // it shares this store's connections. CoreError::other where the store
  // keeps no workflows.
  Result<std::shared_ptr<const WorkflowStore>> workflow_store(std::optional<std::string> ns) const;

  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Result<void> set_setting(std::string_view key, std::string_view value) const;

  // A job of `queue` in `ns` became due at `at`: wakes this process's local
  // dispatcher (a store without a listener), or has the store announce it
  // to every listening worker (a store with one), unless `at` is still
  // ahead. Never fails.
  void notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const;

  // ---- Enqueue (enqueue fronts with their wake-ups). ----

  // The single-job fronts take a list holding exactly one request (another
  // size fails with CoreError::Other and stores nothing) and return a list of
  // one result. After a successful write, a store without a listener wakes
  // the local dispatcher with the stored job's scheduled_at (also for a
  // unique job that already existed, and for a slid debounce window).
  Result<std::vector<Job>> enqueue(const std::vector<EnqueueRequest>& requests) const;
  Result<std::vector<UniqueEnqueueResult>> enqueue_unique(const std::vector<EnqueueRequest>& requests) const;
  Result<std::vector<Job>> enqueue_debounced(const DebounceOptions& options,
                                             const std::vector<EnqueueRequest>& requests) const;
  // The batch fronts: one result per request, in request order. A store
  // without a listener then wakes once per distinct (queue, namespace) due
  // now and once per distinct (queue, namespace, scheduled_at) due later.
  Result<std::vector<Job>> enqueue_batch(const std::vector<EnqueueRequest>& requests) const;
  Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch(const std::vector<EnqueueRequest>& requests) const;
  // Writes quota-shed dead jobs as dead-letter entries carrying `note`.
  Result<void> record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const;
  // After completions: when a run loop of this process listens and some job
  // depends on one of `completed_ids`, wakes the local dispatcher. A failing
  // lookup is logged, never returned.
  void notify_ready_dependents(const std::vector<std::string>& completed_ids) const;
  // Admission's quota cache, shared by every clone.
  QuotaCache& quota_cache() const;

  // ---- Job reads, dependencies, error history, statistics and listings. ----

  // Plain dispatch to the backend operations of the same names.
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependencies(const std::string& id,
                                                    const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependents(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<JobError>> get_job_errors(const std::string& id, const std::optional<std::string>& ns) const;
  Result<StatusCounts> stats(const std::optional<std::string>& ns) const;
  Result<StatusCounts> stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const;
  Result<std::map<std::string, StatusCounts>> stats_all_queues(const std::optional<std::string>& ns) const;
  Result<int64_t> count_pending_by_queue(const std::string& queue) const;

  // Offset pages: list_jobs filters by status, queue and task name only;
  // list_jobs_filtered takes every filter. Both reach the backend's single
  // offset listing. `ns` absent lists every namespace.
  Result<std::vector<Job>> list_jobs(std::optional<JobStatus> status, std::optional<std::string> queue,
                                     std::optional<std::string> task_name, int64_t limit, int64_t offset,
                                     std::optional<std::string> ns) const;
  Result<std::vector<Job>> list_jobs_filtered(const JobFilters& filters, int64_t limit, int64_t offset) const;
  // Keyset pages after the last job of the previous page; the same two forms.
  Result<std::vector<Job>> list_jobs_after(std::optional<JobStatus> status, std::optional<std::string> queue,
                                           std::optional<std::string> task_name, int64_t limit,
                                           const std::optional<JobCursor>& after,
                                           std::optional<std::string> ns) const;
  Result<std::vector<Job>> list_jobs_filtered_after(const JobFilters& filters, int64_t limit,
                                                    const std::optional<JobCursor>& after) const;
  // The archive by completion time, newest first.
  Result<std::vector<Job>> list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                               const std::optional<std::string>& ns) const;

  // ---- The job road: claims, outcomes, dead letters, cancellation, execution claims. ----
  // Each dispatches to the backend operation of the same name (see
  // store.h); the completions and cancel_job add what they say.

  // The claims refuse more than kMaxExcludedTasks excluded tasks (Config).
  Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                     const std::optional<std::string>& ns, uint32_t batch,
                                     const ClaimOptions& options,
                                     const std::optional<std::string>& owner = std::nullopt) const;
  Result<ClaimedJob> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                           const std::optional<std::string>& ns, const ClaimOptions& options,
                                           const std::optional<std::string>& owner = std::nullopt) const;
  Result<void> reschedule_job(const std::string& id, int64_t scheduled_at, const std::optional<std::string>& ns) const;
  Result<int64_t> count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const;
  Result<int64_t> count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const;

  // After success, notify_ready_dependents for the completed jobs.
  Result<void> complete_job(const std::string& id, const std::optional<Bytes>& result,
                            const std::optional<std::string>& ns) const;
  Result<void> complete_jobs(const std::vector<JobCompletion>& completions, const std::optional<std::string>& ns) const;
  // Wakes for the completed ones only.
  Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<FencedCompletion>& batch,
                                                              const std::optional<std::string>& ns) const;
  Result<RetryTaken> schedule_retry(const std::string& id, int64_t retry_at, const std::optional<std::string>& ns) const;
  Result<bool> end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<SettledFailure>> settle_failures(const std::vector<FailedAttempt>& batch,
                                                      const std::optional<std::string>& ns) const;
  Result<void> record_metric(const TaskRunMetric& metric) const;
  Result<void> mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const;
  Result<void> record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                const std::optional<std::string>& ns) const;
  Result<bool> requeue_job(const std::string& id, int64_t at) const;
  Result<bool> request_cancel(const std::string& id, const std::optional<std::string>& ns) const;
  Result<bool> is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const;
  Result<void> update_progress(const std::string& id, uint32_t progress, const std::optional<std::string>& ns) const;

  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& metadata, bool shed) const;
  // Whether the job was cancelled; the dependents cancelled with it are dropped.
  Result<bool> cancel_job(const std::string& id, const std::optional<std::string>& ns) const;
  Result<std::vector<bool>> cancel_jobs(const JobsCancel& request) const;
  Result<uint64_t> expire_pending_jobs(int64_t now) const;
  // `on_batch` sees each committed batch of expired jobs.
  Result<uint64_t> expire_pending_jobs_with_callback(
      int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const;
  Result<uint64_t> revoke_task(const std::string& task_name) const;
  Result<uint64_t> purge_queue(const std::string& queue) const;

  Result<std::optional<int64_t>> claim_execution(const std::string& id, const std::string& owner) const;
  Result<std::vector<std::optional<int64_t>>> claim_executions(const std::vector<std::string>& ids,
                                                               const std::string& owner) const;
  Result<void> clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const;
  Result<void> put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at,
                                const std::optional<std::string>& ns) const;
  Result<std::optional<int64_t>> reclaim_execution(const std::string& id, const std::string& old_owner,
                                                   const std::string& new_owner) const;
  Result<bool> settle_claim(const std::string& id, SettleGuard guard, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_execution_claims(int64_t cutoff) const;
  Result<std::vector<OverdueJob>> list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const;
  Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                         const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> jobs_claimed_by(const std::string& owner, const std::optional<std::string>& ns) const;
  Result<bool> check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                  std::optional<int64_t> epoch, const std::optional<std::string>& ns) const;

  // ---- The durable-step journal (storage_steps.cc). ----

  // The job's recorded steps in position order; with `ns`, only its rows.
  Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                   const std::optional<std::string>& ns) const;
  // Commits fenced on `fence`: a lost claim fails with ClaimLost and writes
  // nothing. A run commit answers whether the step was already recorded; a
  // sleep commit also ends the claim and parks the job until the deadline.
  Result<bool> commit_run_step(const StepWrite& step, const StepFence& fence, const StepLimits& limits) const;
  Result<SleepCommitResult> commit_sleep_step(const StepWrite& step, const StepFence& fence, int64_t wake_at,
                                              const StepLimits& limits) const;

  // ---- Coordination: queue pause, rate-limit tokens, circuit breakers, settings, locks, workers. ----

  // Retried once when the first attempt loses a unique-key race with another
  // pauser; a second failure is returned.
  Result<void> pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const;
  Result<void> resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& ns) const;
  Result<bool> take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) const;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const;
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) const;
  Result<std::vector<std::pair<std::string, std::string>>> list_settings() const;
  Result<bool> delete_setting(std::string_view key) const;
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value) const;
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const;
  Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const;
  Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) const;
  Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) const;
  Result<uint64_t> reap_expired_locks() const;
  // Keeps `owner_id` holding the lock: extends it when held, else tries to
  // take it. True when the owner holds the lock afterwards.
  Result<bool> hold_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const;
  Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& ns) const;
  Result<bool> deregister_own_worker(std::string_view worker_id, const std::optional<std::string>& ns,
                                     const WorkerProcess& process) const;
  Result<bool> mark_own_worker_draining(std::string_view worker_id, const std::optional<std::string>& ns,
                                        const WorkerProcess& process) const;
  Result<std::optional<WorkerProcess>> take_worker_entry(const WorkerRegistration& registration,
                                                         std::optional<int64_t> seen_heartbeat) const;
  Result<std::vector<WorkerBeat>> list_worker_beats() const;
  Result<std::vector<std::string>> remove_unchanged_workers(const std::vector<WorkerBeat>& seen) const;
  Result<bool> request_worker_drain(std::string_view worker_id, const std::optional<std::string>& ns) const;
  Result<void> set_worker_status(std::string_view worker_id, bool draining,
                                 const std::optional<std::string>& ns) const;
  Result<std::optional<bool>> worker_heartbeat(std::string_view worker_id,
                                               const std::optional<std::string>& resource_health,
                                               const std::optional<std::string>& ns) const;
  Result<OwnBeat> own_worker_heartbeat(std::string_view worker_id, const std::optional<std::string>& resource_health,
                                       const std::optional<std::string>& ns, const WorkerProcess& process) const;

  // ---- Dead letters, retention purges, row caps and the dry run (storage_retention.cc). ----
  // Plain dispatch to the backend operations of the same names (see
  // sqlite_storage.h). The maintenance tick drives retention through
  // retention_steps.h, which calls these.
  Result<std::vector<DeadJobSummary>> dead_letters(int64_t limit, int64_t offset,
                                                   const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobSummary>> dead_letters_after(const std::optional<std::string>& queue,
                                                         const std::optional<std::string>& task_name, int64_t limit,
                                                         const std::optional<DeadLetterCursor>& cursor,
                                                         const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobSummary>> dead_letters_by_task(const std::string& task_name, int64_t limit,
                                                           int64_t offset,
                                                           const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobSummary>> list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues,
                                                               int64_t limit) const;
  Result<bool> delete_dead(const std::string& id, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_dead_by_task(const std::string& task_name, const std::optional<std::string>& ns) const;
  Result<std::string> retry_dead(const std::string& id, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_completed(int64_t cutoff) const;
  Result<uint64_t> purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_completed_with_ttl(std::optional<int64_t> cutoff) const;
  Result<uint64_t> purge_dead_with_ttl(std::optional<int64_t> cutoff) const;
  Result<std::optional<int64_t>> oldest_archived_by_window() const;
  Result<uint64_t> purge_job_errors(int64_t cutoff) const;
  Result<uint64_t> purge_metrics(int64_t cutoff) const;
  Result<uint64_t> purge_task_logs(int64_t cutoff) const;
  Result<uint64_t> purge_topic_messages(int64_t now, int64_t limit) const;
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t cap) const;
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t cap) const;
  Result<uint64_t> prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const;

  // ---- Side records: task logs, audit records, metrics, replay history, periodic tasks. ----
  // In storage_records.cc; each passes straight through to the backend.

  Result<void> write_task_log(const TaskLogLine& line) const;
  Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const;
  Result<std::vector<LogEntry>> query_task_logs(const TaskLogFilter& filter) const;
  Result<void> append_audit_records(const std::vector<AuditRecord>& records) const;
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, int64_t since_ms,
                                               const std::optional<std::string>& ns) const;
  Result<void> record_replay(const ReplayRecord& replay) const;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id) const;
  Result<void> register_periodic(const PeriodicRegistration& reg) const;
  Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& ns) const;
  Result<bool> delete_periodic(const std::string& name, const std::optional<std::string>& ns) const;
  Result<std::vector<PeriodicEntry>> list_due_periodic(int64_t now, const std::optional<std::string>& ns) const;
  Result<bool> set_periodic_enabled(const std::string& name, bool enabled, const std::optional<std::string>& ns) const;
  Result<void> update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run,
                                        int64_t next_run, const std::optional<std::string>& ns) const;

  // ---- Topics, subscriptions and topic logs (storage_topics.cc). ----
  // Plain dispatch to the backend operations of the same names (store.h),
  // except the reap, which runs the reaper election first.

  Result<void> declare_topic(const std::string& name, TopicMode mode, std::optional<int64_t> retention_ms) const;
  Result<std::optional<DeclaredTopic>> get_topic(const std::string& name) const;
  Result<std::vector<DeclaredTopic>> list_declared_topics() const;
  Result<void> register_subscription(const SubscriptionRegistration& registration) const;
  Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name) const;
  Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                       bool active) const;
  Result<std::vector<SubEntry>> list_subscriptions() const;
  Result<std::vector<SubEntry>> list_active_subscriptions(const std::string& topic) const;
  // With `worker_id`, only the holder of the reaper lock "tarvon:reaper"
  // (held, or taken, for 15000 ms) sweeps; a lost election answers 0 having
  // read nothing else. Without one the sweep always runs. The sweep drops
  // the ephemeral subscriptions whose owner has had no heartbeat for 30000
  // ms (store.h); the number dropped.
  Result<uint64_t> reap_ephemeral_subscriptions(const std::optional<std::string>& worker_id) const;
  Result<TopicMessage> append_topic_message(const NewTopicMessage& message) const;
  Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic,
                                                        const std::string& subscription_name, int64_t limit) const;
  Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                const std::string& message_id) const;
  Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic,
                                                         const std::string& subscription_name, int64_t limit,
                                                         int64_t visibility_ms) const;
  Result<bool> ack_message(const std::string& topic, const std::string& subscription_name,
                           const std::string& message_id) const;
  Result<bool> nack_message(const std::string& topic, const std::string& subscription_name,
                            const std::string& message_id) const;
  Result<std::vector<TopicLogStat>> topic_log_stats() const;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const;

 private:
  struct Local;

  std::shared_ptr<const Store> backend_;
  std::shared_ptr<Local> local_;
  StoreCapabilities caps_;
};

}  // namespace tarvon
