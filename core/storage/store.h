// Store: the contract of every store operation, written once.
//
// Each backend (core/storage/sqlite/, postgres/, redis/) implements this
// interface, and the compiler holds it to every operation below: a missing
// or mistyped one does not build. The storage front (storage.h) holds a
// backend through this interface alone, so no caller ever sees a backend
// type or a driver header.
//
// What a store can do beyond the common contract is asked through
// capabilities(), never by asking which store it is. Each comment below
// states what a caller observes; how a store keeps it (its statements,
// scripts and locks) is written beside that store's code
// (core/storage/sqlstore/sql_store.h for the SQL stores).
//
// The rules every operation keeps:
//   - Failures are values: CoreError with its kind (JobNotFound,
//     DependencyNotFound, ClaimLost, ...) kept through every undo; a failure
//     of the store itself is CoreError::Storage carrying the store's message
//     (and, for a unique-key violation, its mark), on the Redis store
//     CoreError::Redis carrying the client's; no connection within the pool
//     timeout is CoreError::Pool (on Redis, where a connection is opened
//     when none is idle, a failed connect is CoreError::Other "Redis
//     connection error: ...").
//   - Atomic steps: an operation that writes more than one record, or reads
//     and then writes, is one atomic step: nothing of it is kept when it
//     fails half-way, and no other caller sees a part of it. An operation
//     that loops (purges, record caps, bulk expiry) works in bounded steps of
//     at most the number it names, each atomic and kept once done, so that
//     other writers go between them; its first failing step ends the call
//     with that step's error and the steps before it stay done.
//   - Order: each listing names its order, ties broken by id; "in no fixed
//     order" means a caller relies on none. A record without the value an
//     order sorts by (an archived job without a completion time) counts as
//     the oldest: last when the newest come first, first when the oldest do.
//   - Text filters (metadata_like, error_like) keep the jobs whose field
//     contains the text exactly as written: case-sensitive, no character of
//     it a wildcard ("%" and "_" are plain characters); a job without the
//     field never matches, and an empty text matches every job that has it.
//   - Registering a worker again (take_worker_entry): every value the new
//     record carries replaces the stored one; an optional value it does not
//     carry keeps the stored one. A circuit breaker's save writes its whole
//     record instead: an instant it does not carry is cleared (a closed
//     breaker lists no opened_at of an earlier opening).
//   - A namespace argument either scopes (absent: the jobs without one) or
//     guards a job given by id (absent: no check), as each operation says.
//   - Every operation blocks the calling thread until the store answers.
//     Implementations are thread-safe; copies share one store.
//
// Jobs written together with another record. Each operation here keeps its
// own atomic steps, and two operations never make one: a caller that must
// store jobs and a record of its own in one step (a workflow node and its
// job) cannot compose them from this contract. Each store offers that primitive in its
// own terms instead, with the same checks as enqueue_batch: a SQL store
// writes a batch of built jobs on a session inside the caller's own open
// write step, so that they are kept or undone with the caller's other
// writes (SqlStore::enqueue_batch_tx, sql_store.h); the Redis store keeps
// its job writing in a library of script functions that the caller's own
// script calls, so that one script run writes both. Either way the wake-up
// enqueue gives a local dispatcher is the caller's to give once the step is
// done (Storage::notify_job_ready).
#pragma once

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
#include "core/records/audit.h"
#include "core/records/circuit_breaker_state.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/replay.h"
#include "core/records/step_record.h"
#include "core/records/task_log.h"
#include "core/storage/side_records.h"
#include "core/storage/capabilities.h"
#include "core/storage/change_watch.h"
#include "core/storage/coord_records.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/job_reads.h"
#include "core/storage/job_road.h"
#include "core/storage/retention_ops.h"
#include "core/storage/topic_records.h"
#include "core/storage/unique_enqueue_result.h"

namespace tarvon {

class WorkflowStore;

// What a list cancellation that failed part way had done: the listed jobs
// it ended, and, when it held the others out of the claim's reach (Redis),
// the instant that hold ends and they can be claimed again.
struct CancelCut {
  size_t ended = 0;
  std::optional<int64_t> held_until;
};

// A list cancellation (Store::cancel_jobs): the jobs listed, the namespace
// they must belong to (none: any), and the error every job the call ends
// is archived with; without one, a job cancelled by request keeps its own
// and a cascade's dependents read "dependency cancelled: <listed id>".
struct JobsCancel {
  std::vector<std::string> ids;
  std::optional<std::string> ns;
  std::optional<std::string> reason;
  // When given and the call fails: what it had done by then (a store that
  // writes the whole list in one transaction leaves it as it was).
  CancelCut* cut = nullptr;
};

// One metric record: a finished run of a task.
struct TaskRunMetric {
  std::string task_name;
  std::string job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = false;
  std::optional<std::string> ns;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual StoreCapabilities capabilities() const = 0;

  // A watch that calls `on_change` (on a thread of its own) when another
  // connection, in this process or another, may have committed a change:
  // how a push-mode worker of a store without a listener hears at once of
  // jobs enqueued elsewhere. Null when the store keeps none or it cannot
  // start; polling then finds such jobs.
  virtual std::unique_ptr<ChangeWatch> watch_changes(std::function<void()> on_change) const = 0;

  // The wake-ups a store announces itself (capabilities().listener): while
  // the handle lives, `on_wake` is called on a thread of the store's own
  // with each due time a writer announced for one of `queues` of `ns`, or
  // none for "look now" (also once after each (re)subscription, for what
  // was announced while nobody listened). Failures stay inside: the worker
  // keeps polling. Destroying the handle stops it. Null for a store that
  // announces nothing (the SQL stores wake their workers through the
  // front's hints and watch_changes).
  virtual std::unique_ptr<ChangeWatch> subscribe_wakes(const std::optional<std::string>& ns,
                                                       const std::vector<std::string>& queues,
                                                       std::function<void(std::optional<int64_t>)> on_wake) const {
    (void)ns;
    (void)queues;
    (void)on_wake;
    return nullptr;
  }
  // Announces that a job of `queue` in `ns` is due at `at` to the workers
  // listening (subscribe_wakes), for a job that became due again without
  // an enqueue (a retry). Best effort: failures are only logged. Nothing
  // for a store that announces nothing.
  virtual void notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const {
    (void)ns;
    (void)queue;
    (void)at;
  }

  // Whether the store's address still names the store this handle opened.
  // A file store compares the file its path names now with the one it
  // opened (device and inode): a file removed or replaced under a running
  // process is an error naming the path. A server store answers ok.
  virtual Result<void> verify_identity() const { return {}; }

  // Whether some job depends on one of `completed_ids` (the front asks after
  // completions, to wake its dispatcher for the dependents).
  virtual Result<bool> has_dependents(const std::vector<std::string>& completed_ids) const = 0;

  // Whether the store's schema was ever set up (its migration record
  // exists); creates nothing.
  virtual Result<bool> is_migrated() const = 0;
  // Applies the pending migrations (the job store's, then the workflow
  // store's), then archives the terminal jobs.
  virtual Result<MigrationReport> migrate() const = 0;

  // The workflow store (workflow_store.h) over this store's connections,
  // scoped to `ns`. `self` is this store's own shared handle, which the
  // result keeps alive. A store that keeps no workflows answers
  // CoreError::other "workflows are not available on this store".
  virtual Result<std::shared_ptr<const WorkflowStore>> open_workflow_store(std::shared_ptr<const Store> self,
                                                                           std::optional<std::string> ns) const {
    (void)self;
    (void)ns;
    return fail(CoreError::other("workflows are not available on this store"));
  }
  // Moves the complete, dead and cancelled live jobs completed before
  // `cutoff` into the archive; the number archived (a job the archive holds
  // already leaves the live jobs but is not counted).
  virtual Result<uint64_t> archive_old_jobs(int64_t cutoff) const = 0;

  // The value of a setting, nullopt when unset.
  virtual Result<std::optional<std::string>> get_setting(std::string_view key) const = 0;
  // Stores the setting, or replaces its value and its update time.
  virtual Result<void> set_setting(std::string_view key, std::string_view value) const = 0;

  // ---- Enqueue. ----

  // Each enqueue builds its jobs before the store is touched, then checks
  // every dependency and writes the jobs in one atomic step: a
  // dependency must be a job of the same namespace that is live and neither
  // dead nor cancelled, or archived complete; otherwise the call fails with
  // CoreError::DependencyNotFound and writes nothing (for a batch: nothing of
  // the batch).
  virtual Result<Job> enqueue(const EnqueueRequest& request) const = 0;
  // The stored jobs in request order. A dependency may name any job of the
  // same batch and namespace.
  virtual Result<std::vector<Job>> enqueue_batch(const std::vector<EnqueueRequest>& requests) const = 0;
  // The live (pending or running) holder of the request's unique key in its
  // namespace with already_existed set, or the newly inserted job. A
  // pending holder already past its expiry (expires_at before the request's
  // creation) holds the key no longer: in the same atomic step it is
  // archived as cancelled, "expired before execution", its pending
  // dependents cancelled with it, and the new job takes the key.
  virtual Result<UniqueEnqueueResult> enqueue_unique(const EnqueueRequest& request) const = 0;
  // One atomic step over the batch; a later request sees the jobs earlier
  // ones wrote (same key: the earlier job comes back).
  virtual Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch(const std::vector<EnqueueRequest>& requests) const = 0;
  // Folds a burst into one pending job: the unclaimed pending job of the
  // same key and namespace slides to now + window (never past its
  // created_at + max wait), or a new job starts a window.
  virtual Result<Job> enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const = 0;
  // Writes each dead job the quota shed as a dead-letter entry carrying
  // `note` as its metadata, and archives it as dead, in one atomic step.
  virtual Result<void> record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const = 0;



  // ---- Job reads, dependencies, error history, statistics and listings. ----

  // A job by id from the live jobs, else from the archive (has_deps false,
  // no debounce_key). With `ns`, a job whose namespace is absent or another
  // is absent, and a live job outside `ns` hides an archived one.
  virtual Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const = 0;
  // The ids the job depends on, and the ids depending on it. With `ns`, a
  // job not found in that namespace has none; without, the edges are read
  // whether or not the job exists.
  virtual Result<std::vector<std::string>> get_dependencies(const std::string& id,
                                                            const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<std::string>> get_dependents(const std::string& id, const std::optional<std::string>& ns) const = 0;
  // The job's failed attempts, attempt ascending; namespace rule as above.
  virtual Result<std::vector<JobError>> get_job_errors(const std::string& id, const std::optional<std::string>& ns) const = 0;
  // Jobs per status over the live jobs and the archive (every namespace when
  // `ns` is absent). A status the archive counts reports the archive's
  // count, not the sum with the live jobs.
  virtual Result<StatusCounts> stats(const std::optional<std::string>& ns) const = 0;
  virtual Result<StatusCounts> stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const = 0;
  // The same per queue: a queue named by any live or archived job has an entry.
  virtual Result<std::map<std::string, StatusCounts>> stats_all_queues(const std::optional<std::string>& ns) const = 0;
  // Pending jobs of `queue` in every namespace, counted in one read.
  virtual Result<int64_t> count_pending_by_queue(const std::string& queue) const = 0;

  // Job listings: summary jobs (empty payload, no result), newest created
  // first; the text filters as the rules above say. A status filter reads
  // only where the status can be (pending and running: the live jobs; the
  // others: the archive); without one both are read and merged.
  virtual Result<std::vector<Job>> list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const = 0;
  virtual Result<std::vector<Job>> list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const = 0;
  virtual Result<std::vector<Job>> list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const = 0;
  // Keyset pages after `after`, newest created first, then id descending; a
  // limit below 1 gives an empty list without reading the store.
  virtual Result<std::vector<Job>> list_jobs_after(const JobFilters& filters, int64_t limit,
                                                   const std::optional<JobCursor>& after) const = 0;
  virtual Result<std::vector<Job>> list_live_jobs_after(const JobFilters& filters, int64_t limit,
                                                        const std::optional<JobCursor>& after) const = 0;
  virtual Result<std::vector<Job>> list_archived_jobs_after(const JobFilters& filters, int64_t limit,
                                                            const std::optional<JobCursor>& after) const = 0;
  // The archive by completion time, newest first (a job without a
  // completion time last); `ns` filters when given.
  virtual Result<std::vector<Job>> list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<Job>> list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                                       const std::optional<std::string>& ns) const = 0;

  // ---- The job road: claims, outcomes, dead letters, cancellation, execution claims. ----
  // A namespace argument either scopes (count_queue_jobs: absent means the
  // jobs without one) or guards a job given by id (absent means no check).

  // What a claim may look at, on every store: only jobs this worker could
  // run now, that is jobs of its namespace (no namespace is a scope of its
  // own), on its queues, of tasks no gate holds (not in excluded_tasks),
  // due, and not blocked. Its cost per claimed job does not grow with the
  // jobs outside that set, however many: another namespace's backlog on the
  // same queue, a held task's backlog and blocked jobs are never stepped
  // over one by one (each store's indexes lead with what the claim filters
  // on; a store may pay per task or per queue, never per job). One known
  // exception: on the SQL stores a future job of a higher priority than
  // the due ones sits inside the claim's index range and is read past.
  //
  // The candidate rule (classify_candidate, core/storage/claim_loop.h): a
  // claim looks only at what can run now. A pending job with a dependency
  // that is not complete is blocked: it is no candidate, however long it has
  // been due, and its visible status stays pending. A dependency counts as
  // complete once it is complete, live or archived, and when the store no
  // longer knows it; a job enqueued on dependencies that are all complete
  // is not blocked at all. The atomic step that completes a job (one
  // completion, a batch of them) releases in it every job whose last
  // unfinished dependency that was, so that the job is a candidate as soon
  // as that step is done; the steps that end a dependency otherwise (dead
  // letter, cancellation, expiry) cancel its pending dependents as they
  // always did, so nothing waits on a job that will never complete.
  // The candidates are a queue's due pending jobs that are not blocked, in
  // dispatch order; a claim gives each one verdict. A job past its expiry
  // (expires_at < now; one expiring at exactly now is not) is archived as
  // cancelled with the error "expired before execution", and its pending
  // dependents are cancelled with it. Every other candidate is taken. A
  // claim goes on past the expired jobs it meets, up to
  // kClaimExpiredPerStep of them per queue, so that however many stand
  // ahead of a runnable job, each round ends some and reports them, and the
  // runnable job is reached within a few rounds; no number of blocked or
  // future jobs ahead of it costs a round anything.
  //
  // Claims up to `batch` due pending jobs across `queues` in order, one
  // atomic step per queue, marking them running. Jobs past their expires_at
  // are archived as cancelled ("expired before execution") on the way.
  // When a later queue's step fails, the jobs claimed from earlier queues
  // are put back to pending before the error is returned, so none is left
  // running without a dispatcher. With an `owner`, each claimed job's
  // execution claim is taken in the same step (see ClaimedJobs).
  // Candidates are read only until the batch is full.
  //
  // `options`: the queues in lifo_queues give their jobs newest first
  // within a priority. A job of a task in excluded_tasks is no candidate:
  // it stays pending, and it does not count against the candidates a step
  // looks at, so that the jobs behind any number of them are claimed as if
  // they were not there. The order among the other jobs does not change.
  // More than kMaxExcludedTasks excluded tasks is a Config error, refused
  // by the front before the store is asked.
  virtual Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                             const std::optional<std::string>& ns, uint32_t batch,
                                             const ClaimOptions& options,
                                             const std::optional<std::string>& owner) const = 0;
  // The per-job fallback: the first job any queue yields.
  virtual Result<ClaimedJob> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                   const std::optional<std::string>& ns, const ClaimOptions& options,
                                                   const std::optional<std::string>& owner) const = 0;
  // Puts a job back to pending at `scheduled_at`; JobNotFound when there is
  // no such live job.
  virtual Result<void> reschedule_job(const std::string& id, int64_t scheduled_at, const std::optional<std::string>& ns) const = 0;
  // Jobs of `status` in the exact namespace scope.
  virtual Result<int64_t> count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const = 0;
  // Running jobs of a task (every namespace when `ns` is absent).
  virtual Result<int64_t> count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const = 0;


  // Running job to complete and archived; JobNotFound when not running (or
  // in another namespace).
  virtual Result<void> complete_job(const std::string& id, const std::optional<Bytes>& result,
                                    const std::optional<std::string>& ns) const = 0;
  // Writes one metric record stamped with the wall clock at the write.
  virtual Result<void> record_metric(const TaskRunMetric& metric) const = 0;
  // All or nothing, one metric record per job.
  virtual Result<void> complete_jobs(const std::vector<JobCompletion>& completions, const std::optional<std::string>& ns) const = 0;
  // The whole batch in one atomic step, each result's fence checked
  // inside it: a result whose fence fails (ClaimLost) or whose job is not
  // running (NotFound) writes nothing and leaves the others' completions in
  // place. One verdict per element, in order; a database failure rolls the
  // whole batch back.
  virtual Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<FencedCompletion>& batch,
                                                                      const std::optional<std::string>& ns) const = 0;
  // A failed attempt's job back to pending at `retry_at`, its claim gone;
  // JobNotFound when there is no such live job. A workflow step whose run
  // has ended is not retried: in the same step it ends cancelled and its
  // node settles (RetryTaken::RunEnded), the run read in that step, so that
  // a run's end and a retry decided on it never pass each other.
  virtual Result<RetryTaken> schedule_retry(const std::string& id, int64_t retry_at,
                                            const std::optional<std::string>& ns) const = 0;
  // A failed attempt's live job (in `ns`, when given) that is a workflow
  // step of an ended run, ended as schedule_retry ends one (RunEnded), the
  // run read in that step; whether it was. False for any other job, a job
  // not found or archived: the caller dead-letters it as before.
  virtual Result<bool> end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const = 0;
  // The failed attempts of one result batch, each settled as the one-job
  // operations settle it, in order: its fence checked (ClaimLost writes
  // nothing); its error record (skipped when `ns` is given and holds no such
  // job) and its metric (not succeeded, in `ns`) written; then retried
  // (schedule_retry; RunEnded for a step of an ended run) or dead-lettered with its dependents
  // (move_to_dead_letter of the job as read), a missing job's claim cleared.
  // One verdict per element, in order. This default loops the one-job
  // operations, an element's failure its own; a store may settle the batch
  // in one atomic step instead, a failure then rolling back the whole batch
  // and failing the call.
  virtual Result<std::vector<SettledFailure>> settle_failures(const std::vector<FailedAttempt>& batch,
                                                              const std::optional<std::string>& ns) const;
  // Archives the job as cancelled, "cancelled by request", and cancels its
  // pending dependents ("dependency cancelled: <id>"); a missing job is no
  // error.
  virtual Result<void> mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<void> record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                        const std::optional<std::string>& ns) const = 0;
  // A running job back to pending at `at`; false when it was not running.
  virtual Result<bool> requeue_job(const std::string& id, int64_t at) const = 0;
  // Flags a running job for cooperative cancellation; false when not running.
  virtual Result<bool> request_cancel(const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<bool> is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const = 0;
  // 0..100; above fails with "progress must be between 0 and 100".
  virtual Result<void> update_progress(const std::string& id, uint32_t progress, const std::optional<std::string>& ns) const = 0;

  // Dead-letters the job and cancels its pending transitive dependents
  // ("dependency failed: <id>") in one atomic step: either both
  // happen or neither. The dependents cancelled.
  virtual Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                                       const std::optional<std::string>& metadata, bool shed) const = 0;
  // Cancels the pending transitive dependents of `id` with "<reason>: <id>".
  virtual Result<std::vector<Job>> cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                              const std::optional<std::string>& ns) const = 0;
  // Cancels one pending job and its pending dependents ("dependency
  // cancelled") in one atomic step. (cancelled, dependents).
  virtual Result<std::pair<bool, std::vector<Job>>> cancel_job(const std::string& id,
                                                               const std::optional<std::string>& ns) const = 0;
  // cancel_job for each of `request.ids` in list order: per id, whether
  // this call cancelled it, by request or as a pending dependent of an id
  // listed before it (which cancel_job called one by one would answer
  // false, having cancelled it already). A job ends when it is pending as
  // the call's write runs: one claimed since the call read it is left to
  // run and answers false, and never keeps the call from ending the rest.
  // The SQL stores read and write the whole list in one transaction of a
  // few statements per chunk of ids: a failure leaves every job as it was.
  // Redis reads the plan in bounded batches, then ends its jobs in scripts
  // bounded in jobs and in bytes (redis/admin/redis_cancel_limits.h), each
  // all or none, the jobs waiting on a job before it: a failure leaves the
  // scripts before it done, so that no pending job waits on a job the call
  // cancelled, and the same call again ends the rest.
  virtual Result<std::vector<bool>> cancel_jobs(const JobsCancel& request) const = 0;
  // Bulk cancellations in bounded steps of at most 500 jobs; the number of
  // jobs ended. Expiry cancels the dependents of each expired job too.
  virtual Result<uint64_t> expire_pending_jobs(int64_t now) const = 0;
  virtual Result<uint64_t> expire_pending_jobs_with_callback(
              int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const = 0;
  virtual Result<uint64_t> revoke_task(const std::string& task_name) const = 0;
  virtual Result<uint64_t> purge_queue(const std::string& queue) const = 0;

  // The new epoch, or none when the job already has a claim.
  virtual Result<std::optional<int64_t>> claim_execution(const std::string& id, const std::string& owner) const = 0;
  virtual Result<std::vector<std::optional<int64_t>>> claim_executions(const std::vector<std::string>& ids,
                                                                       const std::string& owner) const = 0;
  virtual Result<void> clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const = 0;
  // Puts a job its attempt will not run back to pending at `scheduled_at`
  // and releases its execution claim, in one atomic step fenced on that
  // attempt: only while the job is live and running at fence.attempt (in
  // `ns`, when given) and its claim, if it has one, is fence.owner's (at
  // fence.epoch, when both have one). Otherwise ClaimLost and nothing is
  // written: a step that runs late (its answer lost, the job since handed
  // back and claimed again) moves nobody else's job, and a job is never
  // left running without its claim.
  virtual Result<void> put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at,
                                        const std::optional<std::string>& ns) const = 0;
  // Hands the claim from `old_owner` to `new_owner` under a new epoch.
  virtual Result<std::optional<int64_t>> reclaim_execution(const std::string& id, const std::string& old_owner,
                                                           const std::string& new_owner) const = 0;
  // True when nothing was settled.
  virtual Result<bool> settle_claim(const std::string& id, SettleGuard guard, const std::optional<std::string>& ns) const = 0;
  // Deletes claims taken before `cutoff` whose deadline is unset or passed,
  // except those of jobs still running; the number deleted.
  virtual Result<uint64_t> purge_execution_claims(int64_t cutoff) const = 0;
  virtual Result<std::vector<OverdueJob>> list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const = 0;
  // The running jobs (of `ns` when given) whose claim's owner is none of
  // `live_owners`, each with that owner; and the running jobs with no claim
  // at all, each with an empty owner (no claim has one), for the caller to
  // judge. Empty when `live_owners` is.
  virtual Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                 const std::optional<std::string>& ns) const = 0;
  // The running jobs (of `ns` when given) held under `owner`'s execution
  // claims, in one read: what a stopping worker holds, its own claims
  // whether or not it ever saw them. Writes nothing.
  virtual Result<std::vector<Job>> jobs_claimed_by(const std::string& owner,
                                                   const std::optional<std::string>& ns) const = 0;
  // True when the result is superseded (the attempt no longer owns the job).
  virtual Result<bool> check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                          std::optional<int64_t> epoch, const std::optional<std::string>& ns) const = 0;

  // ---- The durable-step journal. ----

  // The job's recorded steps in position order; with `ns`, only its steps.
  virtual Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                           const std::optional<std::string>& ns) const = 0;
  // Commits in one atomic step fenced on the committing attempt's
  // execution claim: a lost claim fails with ClaimLost and writes nothing.
  // Replay-safe: the position already holding the very same step answers
  // true ("already recorded") and writes nothing; a position holding
  // something else, a key recorded elsewhere or a position past the next
  // free one is StepDivergence; the step count and total result size are
  // held to `limits` (StepLimitExceeded). A sleep commit also ends the claim
  // and parks the job as pending until the deadline.
  virtual Result<bool> commit_run_step(const StepWrite& step, const StepFence& fence,
                                       const StepLimits& limits) const = 0;
  virtual Result<SleepCommitResult> commit_sleep_step(const StepWrite& step, const StepFence& fence,
                                                      int64_t wake_at, const StepLimits& limits) const = 0;

  // ---- Dead-letter administration. ----

  // Newest failed_at first; limit and offset bound as given; `ns` absent
  // lists every namespace. Listings carry no payload.
  virtual Result<std::vector<DeadJobSummary>> dead_letters(int64_t limit, int64_t offset,
                                                           const std::optional<std::string>& ns) const = 0;
  // Keyset pages after `cursor`, failed_at DESC then id DESC, filtered by
  // each given term; a limit below 1 gives an empty page without a query.
  virtual Result<std::vector<DeadJobSummary>> dead_letters_after(const std::optional<std::string>& queue,
                                                                 const std::optional<std::string>& task_name,
                                                                 int64_t limit,
                                                                 const std::optional<DeadLetterCursor>& cursor,
                                                                 const std::optional<std::string>& ns) const = 0;
  // One task's entries, newest first; a limit below 1 gives an empty list
  // and a negative offset counts as 0.
  virtual Result<std::vector<DeadJobSummary>> dead_letters_by_task(const std::string& task_name, int64_t limit,
                                                                   int64_t offset,
                                                                   const std::optional<std::string>& ns) const = 0;
  // Unshed entries of `queues` failed at or before `cutoff` and retried out
  // of the dead letters fewer than `max_retries` times, in the exact scope of `ns`,
  // oldest first.
  virtual Result<std::vector<DeadJobSummary>> list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries,
                                                                       const std::optional<std::string>& ns,
                                                                       const std::vector<std::string>& queues,
                                                                       int64_t limit) const = 0;
  // True when an entry (of `ns` when given) was deleted.
  virtual Result<bool> delete_dead(const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<uint64_t> purge_dead_by_task(const std::string& task_name,
                                              const std::optional<std::string>& ns) const = 0;
  // A new pending job rebuilt from the entry (its metadata carries
  // "__dlq_retry_count" and "__origin_job_id") and the entry deleted, both
  // or neither; the new job's id. The new job carries the dead job's unique
  // key (while the dead job's record is kept) under the holder rule of a
  // refusing enqueue: a live holder refuses the retry with unique_key_held
  // (nothing written, the entry kept); one pending past its expiry is ended
  // as expired in the same step. JobNotFound for an id that matches no
  // entry, an entry of another namespace, or one another caller took first.
  virtual Result<std::string> retry_dead(const std::string& id, const std::optional<std::string>& ns) const = 0;

  // ---- Retention purges, record caps, the audit prune and the dry run. ----

  // Each purge deletes in bounded steps of at most 500 records, at most 200
  // steps per call (the cap warning tells of the backlog left); the records
  // deleted.
  // Archived complete jobs completed before `cutoff`, with their
  // dependency, replay, error, log and metric records.
  virtual Result<uint64_t> purge_completed(int64_t cutoff) const = 0;
  // Entries failed before `cutoff`, of `ns` when given (else every namespace).
  virtual Result<uint64_t> purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const = 0;
  // Two passes: records without a lifetime of their own older than `cutoff`
  // (skipped without one), then records whose own result_ttl_ms has run
  // out. Archived jobs go with their dependency and replay records only.
  virtual Result<uint64_t> purge_completed_with_ttl(std::optional<int64_t> cutoff) const = 0;
  virtual Result<uint64_t> purge_dead_with_ttl(std::optional<int64_t> cutoff) const = 0;
  // The completion time of the oldest archived job that the first pass of
  // purge_completed_with_ttl judges by its age (no result_ttl_ms of its
  // own); none when the archive holds none. A read of an index's head: the
  // upkeep asks it to tell how far behind its windows the store is. Redis
  // looks past at most 2000 jobs with a lifetime of their own (then none).
  virtual Result<std::optional<int64_t>> oldest_archived_by_window() const = 0;
  virtual Result<uint64_t> purge_job_errors(int64_t cutoff) const = 0;
  virtual Result<uint64_t> purge_metrics(int64_t cutoff) const = 0;
  virtual Result<uint64_t> purge_task_logs(int64_t cutoff) const = 0;
  // Topic messages expired at `now` or read by every subscriber, at most
  // `limit`, with their delivery records; the messages deleted.
  virtual Result<uint64_t> purge_topic_messages(int64_t now, int64_t limit) const = 0;
  // Record caps: the oldest records of the exact scope of `ns` beyond `cap`
  // (a cap below 1 empties the scope), by completion or failure time, then
  // id.
  virtual Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t cap) const = 0;
  virtual Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t cap) const = 0;
  // The namespace's audit records older than cutoffs.all, then its
  // read-access records older than cutoffs.read; the sum of both.
  virtual Result<uint64_t> prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const = 0;
  // What the retention purges would delete at `now`, without deleting.
  virtual Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const = 0;

  // ---- Side records: task logs, audit records, metrics, replay history, periodic tasks. ----

  // Writes set the id (UUIDv7) and the time (now) themselves and check
  // nothing else.
  virtual Result<void> write_task_log(const TaskLogLine& line) const = 0;
  // The job's lines, oldest first; with `ns`, only that namespace's.
  virtual Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const = 0;
  // Lines logged at or after since_ms, newest first, at most `limit`; a
  // negative limit is CoreError::Config.
  virtual Result<std::vector<LogEntry>> query_task_logs(const TaskLogFilter& filter) const = 0;
  // One atomic step, records in order; a record whose id (or any unique
  // key) is stored already is skipped; any other failure undoes the whole
  // batch. An empty batch takes no connection.
  virtual Result<void> append_audit_records(const std::vector<AuditRecord>& records) const = 0;
  // Metrics recorded at or after since_ms, newest first.
  virtual Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, int64_t since_ms,
                                                       const std::optional<std::string>& ns) const = 0;
  virtual Result<void> record_replay(const ReplayRecord& replay) const = 0;
  // The replays of one job, newest first, in every namespace.
  virtual Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id) const = 0;
  // Refuses a registration carrying kwargs (CoreError::Config, nothing
  // written), else stores or updates the schedule; after a race with a
  // concurrent first registration of it, runs once more.
  virtual Result<void> register_periodic(const PeriodicRegistration& reg) const = 0;
  // The schedules of exactly this namespace, in no fixed order.
  virtual Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& ns) const = 0;
  virtual Result<bool> delete_periodic(const std::string& name, const std::optional<std::string>& ns) const = 0;
  // Enabled schedules with next_run <= now; every namespace when `ns` is absent.
  virtual Result<std::vector<PeriodicEntry>> list_due_periodic(int64_t now, const std::optional<std::string>& ns) const = 0;
  // True when a schedule matched.
  virtual Result<bool> set_periodic_enabled(const std::string& name, bool enabled, const std::optional<std::string>& ns) const = 0;
  // Moves a fired schedule on: last_run and next_run are written only while
  // the stored next_run is still `fired_run`, the run the caller listed as
  // due and fired. A scheduler that stalled after listing the run, while
  // another fired it and later runs, would otherwise write a next_run
  // computed from its old clock and move the schedule back, so a run
  // already done fires again. Succeeds whether or not a schedule matched.
  virtual Result<void> update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run,
                                                int64_t next_run, const std::optional<std::string>& ns) const = 0;

  // ---- Coordination: queue pause, rate-limit tokens, circuit breakers, settings, locks, workers. ----

  // Namespaces are exact: an absent namespace means the default scope, never
  // every namespace. Now is now_unix_ms() but for the locks, which say
  // their clock.

  // Marks the queue paused in its namespace (refreshing paused_at when it
  // already is), in one atomic step.
  virtual Result<void> pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const = 0;
  // Removes the queue's pause; resuming a running queue changes nothing.
  virtual Result<void> resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const = 0;
  // The paused queues of exactly this namespace, in no fixed order.
  virtual Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& ns) const = 0;
  // Takes `cost` tokens from the bucket `key` (created full), refilled at
  // `refill_rate` per second up to `max_tokens`; true when granted.
  Result<bool> take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const;

  virtual Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) const = 0;
  virtual Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const = 0;
  // Stores the whole record of its task: values it does not carry are
  // cleared, not kept.
  virtual Result<void> save_circuit_breaker(const CircuitBreakerState& state) const = 0;

  // Every (key, value), in no fixed order.
  virtual Result<std::vector<std::pair<std::string, std::string>>> list_settings() const = 0;
  // True when a setting was removed.
  virtual Result<bool> delete_setting(std::string_view key) const = 0;
  // Compare-and-set: with `expected`, writes only over exactly that value;
  // without, writes only when the key is unset. True when written.
  virtual Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                      std::string_view value) const = 0;

  // Named locks live on the store's own clock (PostgreSQL's clock, the
  // Redis server's TIME, the host clock that every process of a SQLite file
  // shares): "now" below is that clock when the store runs the operation,
  // never the caller's, so processes whose clocks disagree agree on who
  // holds a lock and until when. acquired_at and expires_at keep their
  // meaning, milliseconds since the epoch, read on that clock.
  //
  // Takes the lock when it is free or expired (expires_at <= now); a live
  // lock refuses every caller, its owner included. acquired_at = now,
  // expires_at = now + ttl_ms (saturating).
  virtual Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id,
                                    int64_t ttl_ms) const = 0;
  // Moves the owner's expiry to now + ttl_ms while its lock is stored,
  // expired or not; false for anyone else.
  virtual Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id,
                                   int64_t ttl_ms) const = 0;
  // Removes the owner's lock; false for anyone else.
  virtual Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) const = 0;
  // The stored lock, expired or not.
  virtual Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) const = 0;
  // Deletes every lock with expires_at <= now; the number deleted.
  virtual Result<uint64_t> reap_expired_locks() const = 0;

  // The worker registry. A worker is named by its id and its namespace
  // together (the registration's `ns`, or the `ns` argument below; absent:
  // the default namespace): the same id in two namespaces is two workers,
  // each with its own entry, heartbeat, status and drain request, so that
  // one namespace's worker never stands in for, reports for or is stopped
  // through another's.
  //
  // The workers of exactly this namespace, in no fixed order.
  virtual Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& ns) const = 0;
  // Removes the worker's entry only while it is the run `process`'s own
  // (its token and identity as the entry stores them, WorkerProcess), in
  // one atomic step: a run removes the entry it wrote, never one another
  // run under the same id wrote (a process of the same host name and pid
  // in another pid namespace included), nor one without a token. True when removed; the
  // same id in another namespace stays.
  virtual Result<bool> deregister_own_worker(std::string_view worker_id, const std::optional<std::string>& ns,
                                             const WorkerProcess& process) const = 0;
  // Sets the worker's status "draining" only while its entry is the run
  // `process`'s own, in one atomic step, as deregister_own_worker removes
  // it: a run stopping marks its own entry, never the one another run
  // under the same id wrote. True when written.
  virtual Result<bool> mark_own_worker_draining(std::string_view worker_id, const std::optional<std::string>& ns,
                                                const WorkerProcess& process) const = 0;
  // Takes the worker's entry for the run the registration records
  // (process_of), in one atomic step that fails while another live run
  // holds it: stores the worker (status "active", heartbeat and start the
  // store's own now, never the caller's clock: liveness is judged on the
  // store's; saved again as the rules above say, but for the run (host,
  // pid, identity, token), which is the registration's wholly; a drain
  // request is cleared) when the entry is absent, is that same run's own,
  // or its stored heartbeat is still at most `seen_heartbeat` (the value
  // the caller saw stand still; none: an entry of another run is never
  // taken). Otherwise nothing is written and the answer is the run the
  // entry records; none when the entry was taken.
  virtual Result<std::optional<WorkerProcess>> take_worker_entry(const WorkerRegistration& registration,
                                                                 std::optional<int64_t> seen_heartbeat) const = 0;
  // Every registered worker (every namespace, each beat naming its own)
  // with its last heartbeat as stored (INT64_MIN when none is readable)
  // and that heartbeat's age on the store's clock at the read, in no fixed
  // order.
  virtual Result<std::vector<WorkerBeat>> list_worker_beats() const = 0;
  // Deletes each of `seen` (the worker of its id and namespace) whose
  // stored heartbeat is still at most the one given (below INT64_MAX): a
  // worker that beat since (or registered again) stays. The ids deleted, in
  // the order given. No clock is read.
  virtual Result<std::vector<std::string>> remove_unchanged_workers(const std::vector<WorkerBeat>& seen) const = 0;
  // Marks the worker of that namespace draining; true when one was marked.
  virtual Result<bool> request_worker_drain(std::string_view worker_id, const std::optional<std::string>& ns) const = 0;
  // Sets the status of the worker of that namespace; nothing when it is
  // not registered.
  virtual Result<void> set_worker_status(std::string_view worker_id, bool draining,
                                         const std::optional<std::string>& ns) const = 0;
  // Renews the heartbeat of the worker of that namespace, stamped with the
  // store's own now; nullopt for an unregistered worker, else whether a
  // drain was requested.
  virtual Result<std::optional<bool>> worker_heartbeat(std::string_view worker_id,
                                                       const std::optional<std::string>& resource_health,
                                                       const std::optional<std::string>& ns) const = 0;
  // The heartbeat of a run's own entry: renewed (as worker_heartbeat does)
  // only while the entry is the run `process`'s own, in one atomic step; a
  // missing entry, or one another run took, is answered and left as it is.
  virtual Result<OwnBeat> own_worker_heartbeat(std::string_view worker_id,
                                               const std::optional<std::string>& resource_health,
                                               const std::optional<std::string>& ns,
                                               const WorkerProcess& process) const = 0;

  // The operations above whose rules turn on the caller's clock, run at
  // `now` instead: take_tokens is its own one at now_unix_ms(), so a store
  // writes only this one, and a test can land a call exactly on a refill
  // boundary. register_worker_at stores the worker as take_worker_entry
  // does an absent or own entry, with `now` as the heartbeat and start
  // instead of the store's now: only tests place a heartbeat at an exact
  // value.
  virtual Result<bool> take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                                      int64_t now) const = 0;
  virtual Result<void> register_worker_at(const WorkerRegistration& registration, int64_t now) const = 0;

  // ---- Topics, subscriptions and the message log of log topics. ----
  // Topics and subscriptions are not scoped by namespace. Now is
  // now_unix_ms() but for the lease, which says its clock.

  // Only log topics are declarable (CoreError::Config "only \"log\" topics
  // are declarable, got Fanout"), with a retention that is not negative
  // ("topic retention_ms must be non-negative"); nothing is written then.
  // Declaring again keeps created_at and replaces the retention.
  virtual Result<void> declare_topic(const std::string& name, TopicMode mode,
                                     std::optional<int64_t> retention_ms) const = 0;
  virtual Result<std::optional<DeclaredTopic>> get_topic(const std::string& name) const = 0;
  // In no fixed order.
  virtual Result<std::vector<DeclaredTopic>> list_declared_topics() const = 0;
  // Inserts the subscription, or replaces every field of an existing one but
  // its active flag, created_at and cursor.
  virtual Result<void> register_subscription(const SubscriptionRegistration& registration) const = 0;
  // True when a subscription was removed; its jobs and the log stay.
  virtual Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name) const = 0;
  // True when the subscription exists.
  virtual Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                               bool active) const = 0;
  // Every subscription, paused ones included, in no fixed order.
  virtual Result<std::vector<SubEntry>> list_subscriptions() const = 0;
  // The topic's active subscriptions, created_at then name ascending.
  virtual Result<std::vector<SubEntry>> list_active_subscriptions(const std::string& topic) const = 0;
  // Deletes the ephemeral subscriptions (not durable, with an owner) whose
  // owner is none of `live_worker_ids` and that are older than 60000 ms;
  // the number deleted.
  virtual Result<uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const = 0;
  // Appends to the topic's log with a new id (UUIDv7, increasing within the
  // process; the server's stream entry id where
  // capabilities().stream_message_ids) and created_at now; the message as
  // stored. Checks nothing of the topic.
  virtual Result<TopicMessage> append_topic_message(const NewTopicMessage& message) const = 0;
  // Up to `limit` messages after the log subscription's cursor (from the
  // first without one), oldest first; the cursor does not move. Empty for a
  // subscription that is not in mode log, or a limit below 1.
  virtual Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic,
                                                                const std::string& subscription_name,
                                                                int64_t limit) const = 0;
  // Moves the log subscription's cursor forward to `message_id`; false (and
  // no change) when the id is not after the stored cursor.
  virtual Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) const = 0;
  // Leases up to `limit` messages of the topic, oldest first, that the log
  // subscription may take now: never delivered to it, or delivered,
  // unacknowledged and with a lease that ended at or before now. Each is
  // leased until now + visibility_ms (saturating) with one more attempt
  // (Redis keeps the lease state only, no count), in one atomic step:
  // concurrent leases of one subscription serialise, so a message is never
  // leased to two consumers within its window. "Now" is the store's own
  // clock, as for the locks above, both for the lease ends it stamps and
  // for the ones it judges: a consumer's own clock never shortens another's
  // lease. An acknowledged delivery is never leased again. Empty for a
  // subscription not in mode log, or a limit below 1.
  virtual Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic,
                                                                 const std::string& subscription_name, int64_t limit,
                                                                 int64_t visibility_ms) const = 0;
  // Acknowledges a leased delivery; false when there is none unacknowledged.
  virtual Result<bool> ack_message(const std::string& topic, const std::string& subscription_name,
                                   const std::string& message_id) const = 0;
  // Ends an unacknowledged lease at once (attempts unchanged); false when
  // there is none.
  virtual Result<bool> nack_message(const std::string& topic, const std::string& subscription_name,
                                    const std::string& message_id) const = 0;
  // Per log subscription: cursor, messages after it, age of the oldest.
  virtual Result<std::vector<TopicLogStat>> topic_log_stats() const = 0;
  // Per subscription: pending, running and dead jobs, oldest pending age.
  virtual Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const = 0;
};

}  // namespace tarvon
