// SqlStore: the store operations SQLite and PostgreSQL share, written once
// over the session seam (core/db/sql_session.h) and the dialect-neutral
// statement catalogue (core/sql/). Each operation is documented in
// the contract (core/storage/store.h); what is said here is how a SQL store
// keeps it.
//
// A SQL backend derives from SqlStore and gives it two things: a session to
// run one statement or a read on (run_on_session), and a session inside a
// write transaction (run_in_transaction: begin, body, COMMIT or ROLLBACK),
// each taken from and given back to its own pool. Whatever differs between
// the databases stays with the backend: the claim transaction's shape, how
// writers take their turn (SQLite's write gate and "BEGIN IMMEDIATE";
// PostgreSQL's row locks), pragmas and the wake source.
//
// Every operation follows one frame: compute what it needs first (now,
// ids), take a session (CoreError::Pool when none comes within the
// connection timeout), run one statement or one write transaction on it,
// and give the session back on every path. with_connection and
// with_immediate_transaction are that frame. The `_tx` steps and bodies
// below run on a session already inside the open write transaction and
// return the first failure, after which the frame rolls back.
//
// How the contract's rules are kept in SQL:
//   atomic step    one write transaction (SQLite "BEGIN IMMEDIATE" behind the
//                  store's write gate; PostgreSQL "BEGIN" with row locks):
//                  nothing is committed when the body fails;
//   bounded step   a transaction of its own per batch (purges: at most 500
//                  rows, purge_loop.h; bulk expiry: 500 jobs), committed
//                  before the next begins;
//   the live jobs and the archive
//                  the tables jobs and archived_jobs; the other records have
//                  a table each (job_dependencies, execution_claims,
//                  job_steps, task_metrics, dead_letter, ...);
//   text filters   instr(column, ?) > 0 on SQLite, strpos(column, $n) > 0 on
//                  PostgreSQL: LIKE would fold ASCII case on SQLite and read
//                  "%" and "_" in the user's text as wildcards on both;
//   missing values in an order
//                  an explicit NULLS LAST / NULLS FIRST in each ordering over
//                  a column that may be NULL (core/sql/orderings.h): the
//                  databases' defaults are opposite;
//   saved again    an upsert (INSERT ... ON CONFLICT DO UPDATE) that leaves
//                  out of both the insert and the update an optional column
//                  the record does not carry; never REPLACE, which writes the
//                  whole row and resets such a column;
//   count_pending_by_queue
//                  one COUNT over the pending jobs of the queue.
//   the candidate rule
//                  jobs.blocked, set by the enqueue of a job that waits on a
//                  dependency and cleared by the step that completes its
//                  last one (ready.cc); the claim's select reads only jobs
//                  not blocked, through idx_jobs_ready; a claim that leaves
//                  out a task with jobs in the queue reads each other task
//                  in its own range of idx_jobs_task_ready (claim.cc), so
//                  it reads none of the left-out task's jobs.
//
// Thread-safe, as long as the backend's frame is.
#pragma once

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

#include "core/base/core_error.h"
#include "core/db/sql_session.h"
#include "core/records/job.h"
#include "core/records/metric.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/job_road.h"
#include "core/storage/retention_ops.h"
#include "core/storage/side_records.h"
#include "core/storage/sqlstore/purge_batches.h"
#include "core/storage/store.h"
#include "core/storage/unanswered_claims.h"
#include "core/records/topic_origin.h"
#include "core/storage/unique_enqueue_result.h"

namespace tarvon {

namespace sql {
struct JobsInsertRow;
}  // namespace sql

// The dependency lists that run beside a batch's jobs, seen where they
// are: the requests the jobs were built from, or lists of their own. A job
// past the end has none.
class DependencyLists {
 public:
  DependencyLists(std::span<const EnqueueRequest> requests) : requests_(requests) {}  // NOLINT: a view
  DependencyLists(const std::vector<std::vector<std::string>>& lists) : lists_(lists) {}  // NOLINT: a view
  const std::vector<std::string>& at(size_t i) const {
    static const std::vector<std::string> kNone;
    if (i < requests_.size()) return requests_[i].depends_on;
    if (i < lists_.size()) return lists_[i];
    return kNone;
  }

 private:
  std::span<const EnqueueRequest> requests_;
  std::span<const std::vector<std::string>> lists_;
};

class SqlStore : public Store {
 public:
  // ---- The frame. ----

  // Runs `body(SqlSession&)` on a session of the store and returns its
  // result.
  template <typename Body>
  std::invoke_result_t<Body&, SqlSession&> with_connection(Body&& body) const {
    using Out = std::invoke_result_t<Body&, SqlSession&>;
    std::optional<Out> out;
    auto ran = run_on_session([&out, &body](SqlSession& s) -> Result<void> {
      out.emplace(body(s));
      return {};
    });
    if (!ran) return fail(std::move(ran.error()));
    return std::move(*out);
  }

  // with_connection around a write transaction taken with `lock`: committed
  // when `body` succeeds, rolled back when it fails (its error comes back
  // unchanged unless the rollback itself fails).
  template <typename Body>
  std::invoke_result_t<Body&, SqlSession&> with_write_transaction(WriteLock lock, Body&& body) const {
    using Out = std::invoke_result_t<Body&, SqlSession&>;
    std::optional<Out> out;
    auto ran = run_in_transaction(lock, [&out, &body](SqlSession& s) -> Result<void> {
      out.emplace(body(s));
      if (!*out) return fail(out->error());
      return {};
    });
    if (!ran) return fail(std::move(ran.error()));
    return std::move(*out);
  }

  template <typename Body>
  std::invoke_result_t<Body&, SqlSession&> with_immediate_transaction(Body&& body) const {
    return with_write_transaction(WriteLock::Immediate, std::forward<Body>(body));
  }

  // The workflow store over this store's sessions (workflow_store.cc).
  Result<std::shared_ptr<const WorkflowStore>> open_workflow_store(std::shared_ptr<const Store> self,
                                                                   std::optional<std::string> ns) const override;
  // ---- Schema (sqlstore/schema.cc). ----

  // Asks the dialect's own system catalogue for the bookkeeping table.
  Result<bool> is_migrated() const override;
  // On one session: prepare_schema, then the migration runner
  // (core/migrations/runner.h); then archive_old_jobs over every ended job.
  Result<MigrationReport> migrate() const override;
  // The copy and the delete of the catalogue in one immediate transaction.
  Result<uint64_t> archive_old_jobs(int64_t cutoff) const override;

  // ---- Enqueue (enqueue fronts with their wake-ups). ----

  Result<Job> enqueue(const EnqueueRequest& request) const override;
  Result<std::vector<Job>> enqueue_batch(const std::vector<EnqueueRequest>& requests) const override;
  Result<UniqueEnqueueResult> enqueue_unique(const EnqueueRequest& request) const override;
  Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch(const std::vector<EnqueueRequest>& requests) const override;
  Result<Job> enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const override;
  Result<void> record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const override;
  Result<bool> has_dependents(const std::vector<std::string>& completed_ids) const override;

  // Job rows a batch enqueue writes per group: one multi-row statement on
  // PostgreSQL, one savepoint of single-row inserts on SQLite (whose
  // statements take one row each).
  static constexpr size_t kJobInsertGroup = 50;
  // A group ends once its payloads reach this many bytes.
  static constexpr size_t kJobInsertGroupBytes = 4 * 1024 * 1024;

  // Checks one dependency of a job being enqueued in `ns`: a live job of
  // the namespace that is neither dead nor cancelled, or an archived
  // complete one (else dependency_refused). Whether it is complete already;
  // a live one stays held against its end until the enqueue commits
  // (jobs_dependency_by_id_select).
  static Result<bool> check_dependency(SqlSession& c, const std::string& dependency_id,
                                       const std::optional<std::string>& ns);
  // The refusal of a dependency that is not a live job of the namespace;
  // its display reads "dependency not found: job {id} is missing, dead or
  // cancelled".
  static CoreError dependency_refused(std::string_view dependency_id);
  // The job's row with `payload` (lent to the session, not copied) and its
  // dependency rows.
  static Result<void> insert_job_with_dependencies(SqlSession& c, const Job& job,
                                                   const std::vector<std::string>& depends_on,
                                                   std::string_view payload);
  static Result<void> insert_job_dependencies(SqlSession& c, const std::string& job_id,
                                              const std::vector<std::string>& depends_on);
  // At most kJobInsertGroup rows as one group (see kJobInsertGroup); the
  // rows inserted.
  static Result<size_t> insert_job_group(SqlSession& c, std::span<const sql::JobsInsertRow> rows);
  // At most kJobInsertGroup rows inside one savepoint; the rows inserted.
  static Result<size_t> insert_jobs_nested_tx(SqlSession& c, std::span<const sql::JobsInsertRow> rows);
  static Result<std::optional<Job>> find_job_by_unique_key(SqlSession& c, const std::string& unique_key,
                                                           const std::optional<std::string>& ns);
  // The refusal a batch gets when the unique index refused one of `jobs`:
  // unique_key_held (core/storage/unique_key_held.h) with the live holder
  // it finds; `violation` when the lookup itself fails.
  CoreError unique_key_refusal(const std::vector<Job>& jobs, CoreError violation) const;
  // The error of an enqueue of `jobs`: where its COMMIT's answer was lost
  // (commit_unsettled), told as a lost answer naming the one job or "the
  // batch" (CoreError::with_lost_answer); any other error as it came.
  static CoreError enqueue_error(CoreError e, std::span<const Job> jobs);
  // The holder rule for a plain batch whose keys the unique index refused,
  // inside the transaction that writes it again: each key's holder, in the
  // jobs' order, refuses the batch while live (unique_key_held), and one
  // pending past its expiry at the job's creation is ended as expired here,
  // so that the batch takes its key in the same transaction.
  static Result<void> take_batch_keys_tx(SqlSession& c, const std::vector<Job>& jobs);
  static Result<std::optional<Job>> find_debounce_target(SqlSession& c, const std::optional<std::string>& ns,
                                                         const std::string& debounce_key);
  static Result<void> enqueue_tx(SqlSession& c, const Job& job, const std::vector<std::string>& depends_on,
                                 std::string_view payload);
  static Result<UniqueEnqueueResult> enqueue_unique_tx(SqlSession& c, const Job& job,
                                                       const std::vector<std::string>& depends_on);
  // `job` carries created_at now and scheduled_at now + window; `options`
  // gives the bound of the window, the payload rule and the queue cap.
  static Result<Job> enqueue_debounced_tx(SqlSession& c, const Job& job, const std::string& debounce_key,
                                          const DebounceOptions& options,
                                          const std::vector<std::string>& depends_on);
  // The enqueue primitive of a caller's own transaction (store.h, "Jobs
  // written together with another record"): on `c`, already inside the
  // caller's open write transaction, checks every dependency of the built
  // `jobs` (build_job.h; a member may name another member of its namespace)
  // and writes the jobs, kJobInsertGroup rows per group (fewer past
  // kJobInsertGroupBytes of payloads), each with the topic pair of its
  // notes, and their edges. Commits nothing: the jobs are committed or
  // rolled back with the rest of the caller's transaction. `depends_on`
  // runs beside `jobs`. A
  // failure leaves the transaction to be rolled back; nothing wakes a
  // dispatcher: after its commit the caller calls
  // Storage::notify_job_ready for a job due now.
  static Result<void> enqueue_batch_tx(SqlSession& c, const std::vector<Job>& jobs, DependencyLists depends_on);
  static Result<std::vector<UniqueEnqueueResult>> enqueue_unique_batch_tx(
      SqlSession& c, const std::vector<Job>& jobs, const std::vector<std::vector<std::string>>& depends_on);
  static Result<void> record_shed_jobs_tx(SqlSession& c, const std::vector<Job>& jobs,
                                          const std::vector<std::string>& errors, std::string_view note,
                                          int64_t now);

  // ---- What a claim may take (sqlstore/ready.cc). ----
  // Inside an open transaction each. A pending job with a dependency that
  // is not complete carries the blocked mark, which keeps it out of the
  // claim's select (jobs_due_select); a dependency the store no longer
  // knows is met.

  // The jobs among `ids` that wait on a dependency, each once.
  static Result<std::vector<std::string>> waiting_among(SqlSession& c, const std::vector<std::string>& ids);
  // Marks the pending jobs among `ids` blocked.
  static Result<void> mark_blocked(SqlSession& c, const std::vector<std::string>& ids);
  // Marks blocked the pending jobs among `ids` that wait on a dependency.
  static Result<void> block_waiting(SqlSession& c, const std::vector<std::string>& ids);
  // The jobs that depend on one of `ids`, each once.
  static Result<std::vector<std::string>> dependents_of(SqlSession& c, const std::vector<std::string>& ids);
  // Releases the blocked pending jobs among `ids` whose dependencies are
  // all met now, each locked first (see ready.cc).
  static Result<void> release_ready(SqlSession& c, const std::vector<std::string>& ids);
  // release_ready over the dependents of jobs that have just completed (or
  // left the store), run after their rows were written.
  static Result<void> release_dependents(SqlSession& c, const std::vector<std::string>& completed_ids);
  // Archives the live jobs among `ids` as cancelled at `now`, "expired
  // before execution", in a few statements per chunk, and cancels the
  // pending dependents of each; the jobs ended, in the order of `ids`. The
  // caller holds the rows (the claim's select, or a lock of its own).
  static Result<std::vector<Job>> expire_pending_tx(SqlSession& c, const std::vector<std::string>& ids, int64_t now);

  // ---- Outcomes, dead letters, cancellation. ----

  // Inside an open transaction: writes the job's final row to archived_jobs
  // and deletes its jobs, job_steps and execution_claims rows.
  static Result<void> archive_job_row(SqlSession& c, const Job& job);
  // Inside an open transaction: the jobs, job_steps and execution_claims
  // rows of the jobs, by id list.
  static Result<void> delete_live_rows(SqlSession& c, const std::vector<std::string>& ids);
  // Inside an open transaction: metric rows, as few statements as the
  // dialect keeps cheap.
  static Result<void> insert_metric_rows(SqlSession& c, std::vector<MetricEntry> rows);
  Result<void> complete_job(const std::string& id, const std::optional<Bytes>& result,
                            const std::optional<std::string>& ns) const override;
  Result<void> complete_jobs(const std::vector<JobCompletion>& completions, const std::optional<std::string>& ns) const override;
  Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<FencedCompletion>& batch,
                                                              const std::optional<std::string>& ns) const override;
  Result<RetryTaken> schedule_retry(const std::string& id, int64_t retry_at,
                                    const std::optional<std::string>& ns) const override;
  Result<bool> end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const override;
  // One immediate transaction for the whole batch: the fence of every job
  // read by id list, then each element's rows written in order with the
  // steps of the one-job operations (an element repeating an earlier job
  // sees that job as the earlier element left it).
  Result<std::vector<SettledFailure>> settle_failures(const std::vector<FailedAttempt>& batch,
                                                      const std::optional<std::string>& ns) const override;
  Result<void> mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                const std::optional<std::string>& ns) const override;
  Result<bool> requeue_job(const std::string& id, int64_t at) const override;
  Result<bool> request_cancel(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<bool> is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> update_progress(const std::string& id, uint32_t progress, const std::optional<std::string>& ns) const override;

  // Inside an open transaction: writes the dead-letter entry and archives the
  // stored job as dead (nothing to archive when the row is gone).
  // Inside an open transaction: the job's dead-letter entry alone.
  static Result<void> insert_dead_letter_entry(SqlSession& c, const Job& job, const std::string& error,
                                               const std::optional<std::string>& metadata, bool shed, int64_t now);
  static Result<void> dead_letter_job_row(SqlSession& c, const Job& job, const std::string& error,
                                          const std::optional<std::string>& metadata, bool shed, int64_t now);
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& metadata, bool shed) const override;
  // Inside an open transaction: move_to_dead_letter of a job read in it
  // (`live`: from the live rows) without a second read, its live rows left
  // for the caller to delete (delete_live_rows).
  static Result<std::vector<Job>> dead_letter_read_job_tx(SqlSession& c, const Job& job, bool live,
                                                          const std::string& error,
                                                          const std::optional<std::string>& metadata, int64_t now);
  // move_to_dead_letter inside an open transaction.
  static Result<std::vector<Job>> move_to_dead_letter_tx(SqlSession& c, const Job& job, const std::string& error,
                                                         const std::optional<std::string>& metadata, bool shed,
                                                         int64_t now);
  Result<std::vector<Job>> cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                      const std::optional<std::string>& ns) const override;
  // Inside an open transaction: the cascade over `id`'s dependents.
  static Result<std::vector<Job>> cascade_in_transaction(SqlSession& c, const std::string& id,
                                                         const std::string& reason,
                                                         const std::optional<std::string>& ns, int64_t now);
  // Inside an open transaction: cancels the pending transitive dependents of
  // a job that ended cancelled (by request, by its own task, or expired)
  // with "dependency cancelled: <id>".
  static Result<std::vector<Job>> cascade_cancellation(SqlSession& c, const std::string& id,
                                                       const std::optional<std::string>& ns, int64_t now);
  Result<std::pair<bool, std::vector<Job>>> cancel_job(const std::string& id,
                                                       const std::optional<std::string>& ns) const override;
  Result<std::vector<bool>> cancel_jobs(const JobsCancel& request) const override;
  // Inside an open transaction: archives each job as cancelled with `reason`.
  // The jobs are the live rows as read and locked in this transaction: they
  // are copied into the archive by id, a set statement per chunk of ids.
  static Result<std::vector<Job>> cancel_jobs_with_reason(SqlSession& c, std::vector<Job> jobs, int64_t now,
                                                          const std::string& reason);
  // The same for the locked live rows `ids`, which it does not read.
  static Result<void> cancel_ids_with_reason(SqlSession& c, const std::vector<std::string>& ids, int64_t now,
                                             const std::string& reason);
  Result<uint64_t> expire_pending_jobs(int64_t now) const override;
  Result<uint64_t> expire_pending_jobs_with_callback(
      int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const override;
  Result<uint64_t> revoke_task(const std::string& task_name) const override;
  Result<uint64_t> purge_queue(const std::string& queue) const override;

  // ---- Job reads, dependencies, error history, statistics and listings. ----

  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const override;
  // get_job inside an open transaction.
  static Result<std::optional<Job>> read_job(SqlSession& c, const std::string& id, const std::optional<std::string>& ns);
  Result<std::vector<std::string>> get_dependencies(const std::string& id,
                                                    const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> get_dependents(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<std::vector<JobError>> get_job_errors(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<StatusCounts> stats(const std::optional<std::string>& ns) const override;
  Result<StatusCounts> stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const override;
  Result<std::map<std::string, StatusCounts>> stats_all_queues(const std::optional<std::string>& ns) const override;
  Result<int64_t> count_pending_by_queue(const std::string& queue) const override;

  // A status filter picks the one table that can hold the status (pending
  // and running: jobs; the others: archived_jobs); without one both tables
  // are read, each its own query, and merged in memory.
  Result<std::vector<Job>> list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const override;
  Result<std::vector<Job>> list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const override;
  Result<std::vector<Job>> list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const override;
  Result<std::vector<Job>> list_jobs_after(const JobFilters& filters, int64_t limit,
                                           const std::optional<JobCursor>& after) const override;
  Result<std::vector<Job>> list_live_jobs_after(const JobFilters& filters, int64_t limit,
                                                const std::optional<JobCursor>& after) const override;
  Result<std::vector<Job>> list_archived_jobs_after(const JobFilters& filters, int64_t limit,
                                                    const std::optional<JobCursor>& after) const override;
  Result<std::vector<Job>> list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                               const std::optional<std::string>& ns) const override;

  // Moving a pending job's due time, and the counts the quota and the
  // scheduler ask for.
  Result<void> reschedule_job(const std::string& id, int64_t scheduled_at, const std::optional<std::string>& ns) const override;
  Result<int64_t> count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const override;
  Result<int64_t> count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const override;

  // ---- Claiming due jobs: the claim loop (core/storage/claim_loop.h) over
  // the steps of sqlstore/claim.cc, one immediate write transaction per
  // queue (on SQLite behind the write gate; on PostgreSQL the due-job select
  // locks its candidates FOR UPDATE SKIP LOCKED, so claimers in other
  // sessions pass over them). ----

  Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                     const std::optional<std::string>& ns, uint32_t batch,
                                     const ClaimOptions& options,
                                     const std::optional<std::string>& owner = std::nullopt) const override;
  Result<ClaimedJob> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                           const std::optional<std::string>& ns, const ClaimOptions& options,
                                           const std::optional<std::string>& owner = std::nullopt) const override;

  // ---- Execution claims, the maintenance reads, the result fence. ----

  Result<std::optional<int64_t>> claim_execution(const std::string& id, const std::string& owner) const override;
  // Inside an open transaction: the same insert, at `now`.
  static Result<std::optional<int64_t>> insert_execution_claim(SqlSession& c, const std::string& id,
                                                               const std::string& owner, int64_t now);
  Result<std::vector<std::optional<int64_t>>> claim_executions(const std::vector<std::string>& ids,
                                                               const std::string& owner) const override;
  // Inside an open transaction: the claims of `ids` at `now` (one multi-row
  // insert per chunk on PostgreSQL), epochs aligned with `ids`, none where a
  // claim exists already.
  static Result<std::vector<std::optional<int64_t>>> insert_execution_claims(SqlSession& c,
                                                                             const std::vector<std::string>& ids,
                                                                             const std::string& owner, int64_t now);
  Result<void> clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<void> put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at,
                                const std::optional<std::string>& ns) const override;
  Result<std::optional<int64_t>> reclaim_execution(const std::string& id, const std::string& old_owner,
                                                   const std::string& new_owner) const override;
  Result<bool> settle_claim(const std::string& id, SettleGuard guard, const std::optional<std::string>& ns) const override;
  Result<uint64_t> purge_execution_claims(int64_t cutoff) const override;
  Result<std::vector<OverdueJob>> list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const override;
  Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                         const std::optional<std::string>& ns) const override;
  Result<std::vector<Job>> jobs_claimed_by(const std::string& owner,
                                           const std::optional<std::string>& ns) const override;
  Result<bool> check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                  std::optional<int64_t> epoch, const std::optional<std::string>& ns) const override;

  // ---- Dead-letter administration (core/storage/sqlstore/dead_letter_admin.cc). ----

  // Newest failed_at first; limit and offset bound as given; `ns` absent
  // lists every namespace.
  Result<std::vector<DeadJobSummary>> dead_letters(int64_t limit, int64_t offset,
                                                   const std::optional<std::string>& ns) const override;
  // Keyset pages after `cursor`, failed_at DESC then id DESC, filtered by
  // each given term; a limit below 1 gives an empty page without a query.
  Result<std::vector<DeadJobSummary>> dead_letters_after(const std::optional<std::string>& queue,
                                                         const std::optional<std::string>& task_name, int64_t limit,
                                                         const std::optional<DeadLetterCursor>& cursor,
                                                         const std::optional<std::string>& ns) const override;
  // One task's entries, newest first; a limit below 1 gives an empty list
  // and a negative offset counts as 0.
  Result<std::vector<DeadJobSummary>> dead_letters_by_task(const std::string& task_name, int64_t limit,
                                                           int64_t offset,
                                                           const std::optional<std::string>& ns) const override;
  // Unshed entries of `queues` failed at or before `cutoff` and retried
  // out of the table fewer than `max_retries` times, in the exact scope of
  // `ns`, oldest first.
  Result<std::vector<DeadJobSummary>> list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries,
                                                               const std::optional<std::string>& ns,
                                                               const std::vector<std::string>& queues,
                                                               int64_t limit) const override;
  // True when an entry (of `ns` when given) was deleted.
  Result<bool> delete_dead(const std::string& id, const std::optional<std::string>& ns) const override;
  Result<uint64_t> purge_dead_by_task(const std::string& task_name, const std::optional<std::string>& ns) const override;
  // A new pending job rebuilt from the entry (metadata carries
  // "__dlq_retry_count" and "__origin_job_id") and the entry deleted, both
  // or neither; the new job's id. JobNotFound for an id that matches no
  // entry, an entry of another namespace, or one another caller took first.
  Result<std::string> retry_dead(const std::string& id, const std::optional<std::string>& ns) const override;

  Result<void> record_metric(const TaskRunMetric& metric) const override;

  // ---- The durable-step journal (core/storage/sqlstore/steps.h). ----

  Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                   const std::optional<std::string>& ns) const override;
  Result<bool> commit_run_step(const StepWrite& step, const StepFence& fence, const StepLimits& limits) const override;
  Result<SleepCommitResult> commit_sleep_step(const StepWrite& step, const StepFence& fence, int64_t wake_at,
                                              const StepLimits& limits) const override;

  // ---- Retention purges, row caps, the audit prune, the dry run (core/storage/sqlstore/retention.cc). ----

  // One batch of `member` in one immediate transaction on its own pooled
  // connection; the rows deleted.
  Result<uint64_t> purge_batch(PurgeMember member, const PurgeBatchArgs& args) const;
  // The loops below run batches until one is not full, at most 200 per
  // call (the cap warning tells of the backlog left); the rows deleted.
  // Archived complete jobs completed before `cutoff`, with their
  // dependency, replay, error, log and metric rows.
  Result<uint64_t> purge_completed(int64_t cutoff) const override;
  // Entries failed before `cutoff`, of `ns` when given (else every namespace).
  Result<uint64_t> purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const override;
  // Retention of the archive and the dead letters in two passes: rows
  // without a lifetime of their own older than `cutoff` (skipped without
  // one), then rows whose own result_ttl_ms has run out. Archived jobs go
  // with their dependency and replay rows only.
  Result<uint64_t> purge_completed_with_ttl(std::optional<int64_t> cutoff) const override;
  Result<uint64_t> purge_dead_with_ttl(std::optional<int64_t> cutoff) const override;
  Result<std::optional<int64_t>> oldest_archived_by_window() const override;
  Result<uint64_t> purge_job_errors(int64_t cutoff) const override;
  Result<uint64_t> purge_metrics(int64_t cutoff) const override;
  Result<uint64_t> purge_task_logs(int64_t cutoff) const override;
  // Row caps: deletes the oldest rows of the exact scope of `ns` beyond
  // `cap` (a cap below 1 empties the scope), in batches.
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t cap) const override;
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t cap) const override;
  // The namespace's audit records older than cutoffs.all, then its
  // read-access records older than cutoffs.read; the sum of both.
  Result<uint64_t> prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const override;
  // What purge_completed_with_ttl, purge_dead_with_ttl and the log, metric
  // and error purges would delete now, without deleting; no transaction.
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const override;
  // Topic messages expired at `now` or read by every subscriber, at most
  // `limit`, with their delivery rows; the messages deleted.
  Result<uint64_t> purge_topic_messages(int64_t now, int64_t limit) const override;

  // ---- Side records (core/storage/sqlstore/records.cc, periodic.cc). ----

  Result<void> write_task_log(const TaskLogLine& line) const override;
  Result<std::vector<LogEntry>> get_task_logs(const std::string& job_id, const std::optional<std::string>& ns) const override;
  Result<std::vector<LogEntry>> query_task_logs(const TaskLogFilter& filter) const override;
  Result<void> append_audit_records(const std::vector<AuditRecord>& records) const override;
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, int64_t since_ms,
                                               const std::optional<std::string>& ns) const override;
  Result<void> record_replay(const ReplayRecord& replay) const override;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(const std::string& original_job_id) const override;
  Result<void> register_periodic(const PeriodicRegistration& reg) const override;
  // Updates the (namespace, name) row, keeping next_run unless the cron
  // expression or time zone changed, or inserts it; one immediate transaction.
  Result<void> upsert_periodic_task(const PeriodicRegistration& reg) const;
  Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& ns) const override;
  Result<bool> delete_periodic(const std::string& name, const std::optional<std::string>& ns) const override;
  Result<std::vector<PeriodicEntry>> list_due_periodic(int64_t now, const std::optional<std::string>& ns) const override;
  Result<bool> set_periodic_enabled(const std::string& name, bool enabled, const std::optional<std::string>& ns) const override;
  Result<void> update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run,
                                        int64_t next_run, const std::optional<std::string>& ns) const override;

  static Result<void> append_audit_records_tx(SqlSession& c, const std::vector<AuditRecord>& records);
  static Result<void> upsert_periodic_task_tx(SqlSession& c, const std::optional<std::string>& ns,
                                              const PeriodicRegistration& reg);

  // ---- Coordination: queue pause, rate-limit tokens, circuit breakers, settings, locks, workers. ----

  Result<void> pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const override;
  Result<void> resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const override;
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& ns) const override;

  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) const override;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const override;
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) const override;

  Result<std::optional<std::string>> get_setting(std::string_view key) const override;
  Result<void> set_setting(std::string_view key, std::string_view value) const override;
  Result<std::vector<std::pair<std::string, std::string>>> list_settings() const override;
  Result<bool> delete_setting(std::string_view key) const override;
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value) const override;

  Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) const override;
  Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) const override;
  // Each lock operation reads the store's clock itself (coord_workers.cc);
  // a store that serialises acquirers its own way overrides acquire_lock.
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const override;
  Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const override;
  Result<uint64_t> reap_expired_locks() const override;

  Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& ns) const override;
  Result<bool> deregister_own_worker(std::string_view worker_id, const std::optional<std::string>& ns,
                                     const WorkerProcess& process) const override;
  Result<bool> mark_own_worker_draining(std::string_view worker_id, const std::optional<std::string>& ns,
                                        const WorkerProcess& process) const override;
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

  // The clock-reading operations (take_tokens, the worker registry) at
  // `now`. A store that serialises takers its own way overrides
  // take_tokens_at again.
  Result<bool> take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                              int64_t now) const override;
  Result<void> register_worker_at(const WorkerRegistration& registration, int64_t now) const override;

  // Transaction bodies of the operations above, on a connection already
  // inside the right transaction (immediate; exclusive for the lock, whose
  // body reads the store's clock itself).
  static Result<void> pause_queue_tx(SqlSession& c, std::string_view queue_name,
                                     const std::optional<std::string>& ns, int64_t now);
  static Result<bool> take_tokens_tx(SqlSession& c, std::string_view key, double max_tokens, double refill_rate,
                                     int64_t now, uint32_t count);
  static Result<bool> acquire_lock_tx(SqlSession& c, std::string_view lock_name, std::string_view owner_id,
                                      int64_t ttl_ms);

  // ---- Topics, subscriptions and topic logs (core/storage/sqlstore/topic_ops.cc). ----
  // Each one statement in autocommit; the lease is the backend's own.

  Result<void> declare_topic(const std::string& name, TopicMode mode,
                             std::optional<int64_t> retention_ms) const override;
  Result<std::optional<DeclaredTopic>> get_topic(const std::string& name) const override;
  Result<std::vector<DeclaredTopic>> list_declared_topics() const override;
  Result<void> register_subscription(const SubscriptionRegistration& registration) const override;
  Result<bool> unsubscribe(const std::string& topic, const std::string& subscription_name) const override;
  Result<bool> set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                       bool active) const override;
  Result<std::vector<SubEntry>> list_subscriptions() const override;
  Result<std::vector<SubEntry>> list_active_subscriptions(const std::string& topic) const override;
  Result<uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const override;
  Result<TopicMessage> append_topic_message(const NewTopicMessage& message) const override;
  Result<std::vector<TopicMessage>> read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                        int64_t limit) const override;
  Result<bool> ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                const std::string& message_id) const override;
  Result<bool> ack_message(const std::string& topic, const std::string& subscription_name,
                           const std::string& message_id) const override;
  Result<bool> nack_message(const std::string& topic, const std::string& subscription_name,
                            const std::string& message_id) const override;
  Result<std::vector<TopicLogStat>> topic_log_stats() const override;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const override;

  // The claims a claim transaction wrote before a COMMIT that failed (so
  // maybe committed after all), kept while they could not be put back
  // (claim.cc); every copy of the store shares them.
  struct LostClaimCommit {
    std::string owner;
    std::vector<std::pair<std::string, int64_t>> written;  // job id, claim epoch
  };
  UnansweredClaims<LostClaimCommit>& unanswered_claims() const { return *unanswered_; }

 protected:
  SqlStore() = default;
  SqlStore(const SqlStore&) = default;
  SqlStore& operator=(const SqlStore&) = default;

  using SessionBody = std::function<Result<void>(SqlSession&)>;
  // The backend's frame: `body` on a pooled session; `body` inside a write
  // transaction taken with `lock` on a pooled session. The error of a
  // failed body comes back as the transaction gave it.
  virtual Result<void> run_on_session(const SessionBody& body) const = 0;
  virtual Result<void> run_in_transaction(WriteLock lock, const SessionBody& body) const = 0;
  // Readies a session for the migrations before they run on it (PostgreSQL
  // creates the store's schema; SQLite sorts in files); nothing by default.
  virtual Result<void> prepare_schema(SqlSession& session) const;
  // Gives the session back its settings after the migrations ran on it,
  // whether or not they succeeded; nothing by default.
  virtual Result<void> end_schema(SqlSession& session) const;

 private:
  std::shared_ptr<UnansweredClaims<LostClaimCommit>> unanswered_ =
      std::make_shared<UnansweredClaims<LostClaimCommit>>();
};

namespace sqlstore {

// Whether an operation on job `id` applies: always without a namespace; with
// one, only to a job get_job finds in it.
Result<bool> job_in_scope(const SqlStore& store, const std::string& id, const std::optional<std::string>& ns);

}  // namespace sqlstore

}  // namespace tarvon
