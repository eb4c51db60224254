// RedisStorage: the Redis store, a key prefix over a pool of blocking
// connections (core/db/redis/redis_pool.h). Its operations are documented
// once, in the contract (core/storage/store.h); the key space is in
// redis_keys.h and the job document in job_document.h.
//
// Opening: the URL is parsed ("Redis URL did not parse" is the whole text
// of a bad one, so no error shows the password), one connection is opened
// with the connect and I/O timeouts, PINGed, and the server's version is
// checked: a server older than 7.0 lacks commands the store sends
// (SINTERCARD) and is refused at once with a config error instead of
// failing later. A password sent over plain TCP to a host that is not
// loopback logs one warning. Then, once per database, the per-namespace
// index of live jobs is backfilled from "jobs:all" and the marker
// "jobs:by_ns:backfilled" set, and a key space of an earlier layout is
// brought to this one (redis_upgrade.h) and "keyspace:version" set; a
// failure there fails the open and leaves the marker unset, so the next
// open walks again.
//
// Failures: a Redis failure is CoreError::Redis with the client's text (the
// SQL stores give CoreError::Storage); a stored document that does not
// decode is CoreError::Json; no connection when an operation starts is
// CoreError::Other "Redis connection error: ...". A connection whose call
// failed at the connection level is dropped, so the next operation starts
// on a fresh one.
//
// Copies share the pool. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/store.h"
#include "core/storage/unanswered_claims.h"

namespace tarvon {

class Storage;

// The key prefix every store opened from Python uses.
inline constexpr std::string_view kRedisKeyPrefix = "tarvon:";

// The log target of the Redis store's own lines.
inline constexpr std::string_view kRedisStoreLogTarget = "tarvon_core::storage::redis_backend";
// The largest payload the Redis store takes (capabilities().max_payload_bytes):
// bench/payload_size_bench.py measures what a job at this bound costs the
// server while another client waits.
inline constexpr uint64_t kRedisMaxPayloadBytes = 4ull * 1024 * 1024;

class RedisStorage final : public Store {
 public:
  // Opens the store at `url` under `prefix` with the production timeouts.
  // Errors: CoreError::Config "Redis connection error: ..." (URL, connect,
  // AUTH, SELECT, TLS), "Redis ping failed: ...", the version refusal, or
  // the refusal of a key space of a later layout; the backfill's and the
  // upgrade's own CoreError::Redis or CoreError::Json.
  static Result<RedisStorage> open(std::string_view url, std::string prefix);
  // The same with other timeouts (tests shorten them).
  static Result<RedisStorage> open_with(std::string_view url, std::string prefix, RedisTimeouts timeouts);

  // A pooled connection for one operation.
  Result<RedisLease> acquire_connection() const;
  const RedisKeys& keys() const { return keys_; }
  RedisPool& pool() const { return *pool_; }
  // Set by the first refused wake PUBLISH, so the store warns once.
  std::atomic<bool>& wake_refusal_logged() const { return *wake_refusal_logged_; }
  // Tests: the fault asked before each atomic write step of the job road
  // (redis_write_step.h); none disarms it. Shared by the copies.
  void set_write_fault(RedisWriteFault fault) const;
  RedisWriteFaultSlot& write_fault_slot() const { return *write_fault_; }

  // Ids in keys, its own wake listener and batch claims; no schema.
  StoreCapabilities capabilities() const override;
  // None: other processes' enqueues are heard through subscribe_wakes.
  std::unique_ptr<ChangeWatch> watch_changes(std::function<void()> on_change) const override;
  // The push-dispatch listener (redis_wake_listener.h) on the queues'
  // wake channels; null without queues.
  std::unique_ptr<ChangeWatch> subscribe_wakes(const std::optional<std::string>& ns,
                                               const std::vector<std::string>& queues,
                                               std::function<void(std::optional<int64_t>)> on_wake) const override;
  // PUBLISH of `at` on the queue's wake channel; failures logged only.
  void notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const override;
  // A store without a schema is always current.
  Result<bool> is_migrated() const override;
  // Sends nothing: applied and archived empty, schemaless.
  Result<MigrationReport> migrate() const override;
  // The workflow store over this store's pool (redis_workflow_store.cc).
  Result<std::shared_ptr<const WorkflowStore>> open_workflow_store(std::shared_ptr<const Store> self,
                                                                   std::optional<std::string> ns) const override;
  // HGET / HSET of the field `key` of "dashboard:settings".
  Result<std::optional<std::string>> get_setting(std::string_view key) const override;
  Result<void> set_setting(std::string_view key, std::string_view value) const override;
  // The live document, else the archived one (no debounce key); with `ns`,
  // a job of another namespace or of none is absent, and a live one hides
  // the archive.
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const override;

  // ---- Coordination and side records: locks, token buckets, breakers,
  // settings, paused queues (redis_coord.cc), workers (redis_workers.cc),
  // audit (redis_audit.cc), metrics, task logs, replays (redis_records.cc),
  // periodic tasks (redis_periodic.cc). ----
  Result<void> record_metric(const TaskRunMetric& metric) const override;
  Result<uint64_t> purge_metrics(int64_t cutoff) const override;
  Result<uint64_t> purge_task_logs(int64_t cutoff) const override;
  Result<uint64_t> prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const override;
  Result<void> write_task_log(const TaskLogLine& line) const override;
  Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const override;
  Result<std::vector<LogEntry>> query_task_logs(const TaskLogFilter& filter) const override;
  Result<void> append_audit_records(const std::vector<AuditRecord>& records) const override;
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, int64_t since_ms, const std::optional<std::string>& ns) const override;
  Result<void> record_replay(const ReplayRecord& replay) const override;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id) const override;
  Result<void> register_periodic(const PeriodicRegistration& reg) const override;
  Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& ns) const override;
  Result<bool> delete_periodic(const std::string& name, const std::optional<std::string>& ns) const override;
  Result<std::vector<PeriodicEntry>> list_due_periodic(int64_t now, const std::optional<std::string>& ns) const override;
  Result<bool> set_periodic_enabled(const std::string& name, bool enabled, const std::optional<std::string>& ns) const override;
  Result<void> update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run, int64_t next_run, const std::optional<std::string>& ns) const override;
  Result<void> pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const override;
  Result<void> resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& ns) const override;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) const override;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const override;
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) const override;
  Result<std::vector<std::pair<std::string, std::string>>> list_settings() const override;
  Result<bool> delete_setting(std::string_view key) const override;
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected, std::string_view value) const override;
  Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) const override;
  Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) const override;
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const override;
  Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const override;
  Result<uint64_t> reap_expired_locks() const override;
  Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& ns) const override;
  Result<bool> deregister_own_worker(std::string_view worker_id, const std::optional<std::string>& ns, const WorkerProcess& process) const override;
  Result<bool> mark_own_worker_draining(std::string_view worker_id, const std::optional<std::string>& ns, const WorkerProcess& process) const override;
  Result<std::optional<WorkerProcess>> take_worker_entry(const WorkerRegistration& registration,
                                                         std::optional<int64_t> seen_heartbeat) const override;
  Result<std::vector<WorkerBeat>> list_worker_beats() const override;
  Result<std::vector<std::string>> remove_unchanged_workers(const std::vector<WorkerBeat>& seen) const override;
  Result<bool> request_worker_drain(std::string_view worker_id, const std::optional<std::string>& ns) const override;
  Result<void> set_worker_status(std::string_view worker_id, bool draining,
                                 const std::optional<std::string>& ns) const override;
  Result<std::optional<bool>> worker_heartbeat(std::string_view worker_id,
                                               const std::optional<std::string>& resource_health,
                                               const std::optional<std::string>& ns) const override;
  Result<OwnBeat> own_worker_heartbeat(std::string_view worker_id, const std::optional<std::string>& resource_health,
                                       const std::optional<std::string>& ns,
                                       const WorkerProcess& process) const override;

  // ---- Jobs onto and off the store. ----
  Result<uint64_t> archive_old_jobs(int64_t cutoff) const override;
  Result<Job> enqueue(const EnqueueRequest& request) const override;
  Result<std::vector<Job>> enqueue_batch(const std::vector<EnqueueRequest>& requests) const override;
  Result<UniqueEnqueueResult> enqueue_unique(const EnqueueRequest& request) const override;
  Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch(const std::vector<EnqueueRequest>& requests) const override;
  Result<Job> enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const override;
  Result<std::vector<std::string>> get_dependencies(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now, const std::optional<std::string>& ns, uint32_t batch, const ClaimOptions& options, const std::optional<std::string>& owner) const override;
  Result<ClaimedJob> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now, const std::optional<std::string>& ns, const ClaimOptions& options, const std::optional<std::string>& owner) const override;
  Result<int64_t> count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const override;
  Result<int64_t> count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const override;

  // ---- Topics, subscriptions and log streams (redis_topics.cc,
  // redis_subscriptions.cc, redis_topic_leases.cc, redis_topic_purge.cc,
  // redis_backlog.cc; keys in redis_topic_keys.h). Topic and subscription
  // names holding ":" or "|" are refused (CoreError::Config naming the
  // argument), nothing sent. ----
  Result<uint64_t> purge_topic_messages(int64_t now, int64_t limit) const override;
  Result<void> declare_topic(const std::string& name, TopicMode mode, std::optional<int64_t> retention_ms) const override;
  Result<std::optional<DeclaredTopic>> get_topic(const std::string& name) const override;
  Result<std::vector<DeclaredTopic>> list_declared_topics() const override;
  Result<void> register_subscription(const SubscriptionRegistration& registration) const override;
  Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name) const override;
  Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name, bool active) const override;
  Result<std::vector<SubEntry>> list_subscriptions() const override;
  Result<std::vector<SubEntry>> list_active_subscriptions(const std::string& topic) const override;
  Result<uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const override;
  Result<TopicMessage> append_topic_message(const NewTopicMessage& message) const override;
  Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic, const std::string& subscription_name, int64_t limit) const override;
  Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const override;
  Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic, const std::string& subscription_name, int64_t limit, int64_t visibility_ms) const override;
  Result<bool> ack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const override;
  Result<bool> nack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const override;
  Result<std::vector<TopicLogStat>> topic_log_stats() const override;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const override;

  // ---- The run road (redis_exec_claims.cc, redis_job_outcome.cc):
  // execution claims and the result fence, completion and the dependents
  // wake, the return to pending, the error history, overdue and orphaned
  // jobs. ----
  Result<bool> has_dependents(const std::vector<std::string>& completed_ids) const override;
  Result<std::vector<JobError>> get_job_errors(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> reschedule_job(const std::string& id, int64_t scheduled_at, const std::optional<std::string>& ns) const override;
  Result<void> complete_job(const std::string& id, const std::optional<Bytes>& result, const std::optional<std::string>& ns) const override;
  Result<void> complete_jobs(const std::vector<JobCompletion>& completions, const std::optional<std::string>& ns) const override;
  Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<FencedCompletion>& batch, const std::optional<std::string>& ns) const override;
  Result<RetryTaken> schedule_retry(const std::string& id, int64_t retry_at,
                                    const std::optional<std::string>& ns) const override;
  Result<bool> end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> record_job_error(const std::string& id, int32_t attempt, const std::string& error, const std::optional<std::string>& ns) const override;
  Result<bool> requeue_job(const std::string& id, int64_t at) const override;
  Result<std::optional<int64_t>> claim_execution(const std::string& id, const std::string& owner) const override;
  Result<std::vector<std::optional<int64_t>>> claim_executions(const std::vector<std::string>& ids, const std::string& owner) const override;
  Result<void> clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at, const std::optional<std::string>& ns) const override;
  Result<std::optional<int64_t>> reclaim_execution(const std::string& id, const std::string& old_owner, const std::string& new_owner) const override;
  Result<bool> settle_claim(const std::string& id, SettleGuard guard, const std::optional<std::string>& ns) const override;
  Result<uint64_t> purge_execution_claims(int64_t cutoff) const override;
  Result<std::vector<OverdueJob>> list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const override;
  Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners, const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> jobs_claimed_by(const std::string& owner, const std::optional<std::string>& ns) const override;
  Result<bool> check_result_fence(const std::string& id, const std::string& owner, int32_t attempt, std::optional<int64_t> epoch, const std::optional<std::string>& ns) const override;
  Result<uint64_t> purge_job_errors(int64_t cutoff) const override;

  // ---- Dead letters (redis_dead_letter.cc) and the durable-step journal
  // (redis_step_journal.h, redis_step_commits.cc). ----
  Result<void> record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const override;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error, const std::optional<std::string>& metadata, bool shed) const override;
  Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id, const std::optional<std::string>& ns) const override;
  Result<bool> commit_run_step(const StepWrite& step, const StepFence& fence, const StepLimits& limits) const override;
  Result<SleepCommitResult> commit_sleep_step(const StepWrite& step, const StepFence& fence, int64_t wake_at, const StepLimits& limits) const override;
  Result<bool> delete_dead(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<std::string> retry_dead(const std::string& id, const std::optional<std::string>& ns) const override;

  // ---- Reads, listings and statistics (redis_listing.cc, redis_stats.cc),
  // cancellation (redis_cancel.cc, redis_bulk_cancel.cc) and retention of
  // archived jobs (redis_retention.cc). ----
  Result<std::vector<std::string>> get_dependents(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<StatusCounts> stats(const std::optional<std::string>& ns) const override;
  Result<StatusCounts> stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const override;
  Result<std::map<std::string, StatusCounts>> stats_all_queues(const std::optional<std::string>& ns) const override;
  Result<int64_t> count_pending_by_queue(const std::string& queue) const override;
  Result<std::vector<Job>> list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const override;
  Result<std::vector<Job>> list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const override;
  Result<std::vector<Job>> list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const override;
  Result<std::vector<Job>> list_jobs_after(const JobFilters& filters, int64_t limit, const std::optional<JobCursor>& after) const override;
  Result<std::vector<Job>> list_live_jobs_after(const JobFilters& filters, int64_t limit, const std::optional<JobCursor>& after) const override;
  Result<std::vector<Job>> list_archived_jobs_after(const JobFilters& filters, int64_t limit, const std::optional<JobCursor>& after) const override;
  Result<std::vector<Job>> list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after, const std::optional<std::string>& ns) const override;
  Result<void> mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<bool> request_cancel(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<bool> is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> update_progress(const std::string& id, uint32_t progress, const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> cascade_dependency_failure(const std::string& id, const std::string& reason, const std::optional<std::string>& ns) const override;
  Result<std::pair<bool, std::vector<Job>>> cancel_job(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<std::vector<bool>> cancel_jobs(const JobsCancel& request) const override;
  Result<uint64_t> expire_pending_jobs(int64_t now) const override;
  Result<uint64_t> expire_pending_jobs_with_callback(int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const override;
  Result<uint64_t> revoke_task(const std::string& task_name) const override;
  Result<uint64_t> purge_queue(const std::string& queue) const override;
  Result<uint64_t> purge_completed(int64_t cutoff) const override;
  Result<uint64_t> purge_completed_with_ttl(std::optional<int64_t> cutoff) const override;
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t cap) const override;

  // ---- Dead-letter listings and retention (redis_dead_letter_admin.cc). ----
  Result<std::vector<DeadJobSummary>> dead_letters(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobSummary>> dead_letters_after(const std::optional<std::string>& queue, const std::optional<std::string>& task_name, int64_t limit, const std::optional<DeadLetterCursor>& cursor, const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobSummary>> dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset, const std::optional<std::string>& ns) const override;
  Result<std::vector<DeadJobSummary>> list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries, const std::optional<std::string>& ns, const std::vector<std::string>& queues, int64_t limit) const override;
  Result<uint64_t> purge_dead_by_task(const std::string& task_name, const std::optional<std::string>& ns) const override;
  Result<uint64_t> purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const override;
  Result<uint64_t> purge_dead_with_ttl(std::optional<int64_t> cutoff) const override;
  Result<std::optional<int64_t>> oldest_archived_by_window() const override;
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t cap) const override;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const override;

  // ---- Coordination at a given instant. ----
  // The clock-reading operations (take_tokens, the worker registry) at
  // `now`; the same scripts whatever instant is given.
  Result<bool> take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                              int64_t now) const override;
  Result<void> register_worker_at(const WorkerRegistration& registration, int64_t now) const override;

  // What purge_metrics and purge_task_logs would remove at `cutoff`
  // (records strictly older), counted without removing: the dry-run
  // retention report's figures.
  Result<uint64_t> count_metrics_older_than(int64_t cutoff) const;
  Result<uint64_t> count_task_logs_older_than(int64_t cutoff) const;
  // What purge_completed_with_ttl(cutoff) would delete at `now`, counted
  // over the same indexes by the same rule, without deleting.
  Result<uint64_t> count_archived_older_than(std::optional<int64_t> cutoff, int64_t now) const;
  // What purge_dead_with_ttl(cutoff) would delete at `now`.
  Result<uint64_t> count_dead_older_than(std::optional<int64_t> cutoff, int64_t now) const;

  // A claim call whose answer was lost (redis_claim.cc): its owner, its
  // `now` and the epochs it drew, kept while its jobs could not be put
  // back; every copy of the store shares them.
  struct LostClaimCall {
    std::string owner;
    int64_t now = 0;
    std::vector<std::string> epochs;
  };
  UnansweredClaims<LostClaimCall>& unanswered_claims() const { return *unanswered_; }

 private:
  RedisStorage(RedisKeys keys, std::shared_ptr<RedisPool> pool)
      : keys_(std::move(keys)),
        pool_(std::move(pool)),
        wake_refusal_logged_(std::make_shared<std::atomic<bool>>()),
        write_fault_(std::make_shared<RedisWriteFaultSlot>()),
        unanswered_(std::make_shared<UnansweredClaims<LostClaimCall>>()) {}
  Result<void> backfill_namespace_index() const;
  // The status of the worker of that id and namespace, when registered;
  // true when written.
  Result<bool> write_worker_status(std::string_view worker_id, bool draining,
                                   const std::optional<std::string>& ns) const;
  // Brings a key space of an earlier layout to this build's, once per
  // database (redis_upgrade.h).
  Result<void> upgrade_keyspace() const;
  // The upkeep beside the layout (redis_upgrade.h): at open, when no other
  // process made it within ten minutes, the run index's fill alone; at a
  // retention pass always, with the ended marks.
  Result<void> keep_up_keyspace(bool at_open) const;
  // Whether the operations scoped to `ns` may see job `id`: always without
  // a namespace, else when the job (live or archived) reads in `ns`.
  Result<bool> job_in_scope(const std::string& id, const std::optional<std::string>& ns) const;
  // Whether `id` may name a job (or a dead-letter entry) of this store: a
  // text that would address another key family through the id keys
  // (RedisKeys::addresses_another_key) names none. The operations a caller
  // gives an id answer such a text as they answer an unknown id, without
  // building a key from it.
  static bool names_a_job(std::string_view id) { return !RedisKeys::addresses_another_key(id); }

  RedisKeys keys_;
  std::shared_ptr<RedisPool> pool_;
  // Set by the first refused wake PUBLISH, so the store warns once.
  std::shared_ptr<std::atomic<bool>> wake_refusal_logged_;
  std::shared_ptr<RedisWriteFaultSlot> write_fault_;
  std::shared_ptr<UnansweredClaims<LostClaimCall>> unanswered_;
};

// The version check of INFO server's text, from the server at `where`
// (RedisConn::where): CoreError::Config for a server older than 7.0 or a
// text naming no redis_version, each ending " (at {where})".
Result<void> check_redis_server_info(std::string_view info, std::string_view where);

// Whether a dead-letter entry is due at `now`: its own lifetime (failed_at
// + result_ttl_ms, never past the 64-bit range) ended strictly before now,
// or, without one, it failed strictly before `cutoff` when one is given.
bool dead_letter_due(const DeadJobEntry& e, const std::optional<int64_t>& cutoff, int64_t now);

// `store` behind the storage front.
Storage redis_front(const RedisStorage& store);

}  // namespace tarvon
