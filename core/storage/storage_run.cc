// The storage fronts of the job road: each dispatches to the backend, and the
// completions wake the local dispatcher for dependents that became ready.
#include <string>
#include <utility>

#include "core/storage/storage.h"

namespace tarvon {

namespace {

// A claim told to leave out more tasks than a SQL store's due select can
// bind is refused here, for every store alike.
Result<void> check_claim_options(const ClaimOptions& options) {
  // The bound is inclusive: exactly kMaxExcludedTasks names pass, and one more is refused. The
  // empty braces are the success value of a Result<void>.
  if (options.excluded_tasks.size() <= kMaxExcludedTasks) return {};
  return fail(CoreError::config("a claim leaves out at most " + std::to_string(kMaxExcludedTasks) + " tasks, got " +
                                std::to_string(options.excluded_tasks.size())));
}

}  // namespace

// The options are checked before the backend is called, so a refused claim has marked no job
// running. The error is moved into a new failure because a Result<void> is not the type returned
// here.
Result<ClaimedJobs> Storage::claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                            const std::optional<std::string>& ns, uint32_t batch,
                                            const ClaimOptions& options, const std::optional<std::string>& owner) const {
  if (auto ok = check_claim_options(options); !ok) return fail(std::move(ok.error()));
  return backend_->claim_due_jobs(queues, now, ns, batch, options, owner);
}

// This goes straight to the backend and not through claim_due_jobs, so it has to make the same
// check itself.
Result<ClaimedJob> Storage::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                  const std::optional<std::string>& ns, const ClaimOptions& options,
                                                  const std::optional<std::string>& owner) const {
  if (auto ok = check_claim_options(options); !ok) return fail(std::move(ok.error()));
  return backend_->claim_due_jobs_singly(queues, now, ns, options, owner);
}

Result<void> Storage::reschedule_job(const std::string& id, int64_t scheduled_at,
                                     const std::optional<std::string>& ns) const {
  return backend_->reschedule_job(id, scheduled_at, ns);
}

Result<int64_t> Storage::count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const {
  return backend_->count_queue_jobs(ns, status);
}

Result<int64_t> Storage::count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const {
  return backend_->count_task_jobs(task_name, ns);
}

// The dependents are looked up only after the backend has stored the completion, because that step
// is what releases them; a wake-up sent earlier could find them still blocked. The outcome
// returned is the backend's alone: a failed lookup does not turn a stored completion into an
// error.
Result<void> Storage::complete_job(const std::string& id, const std::optional<Bytes>& result,
                                   const std::optional<std::string>& ns) const {
  auto done = backend_->complete_job(id, result, ns);
  if (!done) return done;
  notify_ready_dependents({id});
  return done;
}

Result<void> Storage::record_metric(const TaskRunMetric& metric) const { return backend_->record_metric(metric); }

// The backend stores the whole list or none of it, so on success every id counts as completed and
// needs no filtering. The ids go to notify_ready_dependents in one call, which gives the
// dispatcher one wake-up for the batch and not one per job.
Result<void> Storage::complete_jobs(const std::vector<JobCompletion>& completions,
                                    const std::optional<std::string>& ns) const {
  auto done = backend_->complete_jobs(completions, ns);
  if (!done) return done;
  std::vector<std::string> ids;
  ids.reserve(completions.size());
  for (const JobCompletion& c : completions) ids.push_back(c.id);
  notify_ready_dependents(ids);
  return done;
}

// Unlike complete_jobs, a successful call can hold results that were not stored, so the verdicts
// decide which ids may wake dependents.
Result<std::vector<CompletionVerdict>> Storage::complete_jobs_fenced(const std::vector<FencedCompletion>& batch,
                                                                     const std::optional<std::string>& ns) const {
  auto verdicts = backend_->complete_jobs_fenced(batch, ns);
  if (!verdicts) return verdicts;
  std::vector<std::string> ids;
  // The verdict at index i belongs to the result at index i, and the loop stops at the shorter of
  // the two lists so that neither is read past its end. For jobs a, b and c with verdicts
  // Completed, ClaimLost and Completed, ids becomes a and c.
  for (size_t i = 0; i < batch.size() && i < verdicts->size(); ++i) {
    if ((*verdicts)[i] == CompletionVerdict::Completed) ids.push_back(batch[i].job_id);
  }
  // When nothing was completed, nothing was released, so the lookup is spared.
  if (!ids.empty()) notify_ready_dependents(ids);
  return verdicts;
}

// The caller asks this before dead-lettering a failed attempt; only on false does the job still
// need to be dead-lettered.
Result<bool> Storage::end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const {
  return backend_->end_step_if_run_ended(id, ns);
}

// The front adds no wake-up of its own here, unlike in the completions: retry_at usually lies
// ahead. A success may also be RetryTaken::RunEnded, so the value must be read before the job is
// taken as pending again.
Result<RetryTaken> Storage::schedule_retry(const std::string& id, int64_t retry_at,
                                     const std::optional<std::string>& ns) const {
  return backend_->schedule_retry(id, retry_at, ns);
}

// Callers must handle two kinds of failure: a backend that loops reports an element's failure in
// that element alone, while one that settles the batch in a single step fails the whole call and
// keeps nothing.
Result<std::vector<SettledFailure>> Storage::settle_failures(const std::vector<FailedAttempt>& batch,
                                                             const std::optional<std::string>& ns) const {
  return backend_->settle_failures(batch, ns);
}

Result<void> Storage::mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const {
  return backend_->mark_job_cancelled(id, ns);
}

Result<void> Storage::record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                       const std::optional<std::string>& ns) const {
  return backend_->record_job_error(id, attempt, error, ns);
}

// There is no namespace guard and no fence: the id alone selects the job. An attempt giving its
// own job back should use put_back_claimed, which checks that the attempt still holds it.
Result<bool> Storage::requeue_job(const std::string& id, int64_t at) const {
  return backend_->requeue_job(id, at);
}

// True means only that the flag was set. The job goes on running until its worker sees the flag
// through is_cancel_requested.
Result<bool> Storage::request_cancel(const std::string& id, const std::optional<std::string>& ns) const {
  return backend_->request_cancel(id, ns);
}

Result<bool> Storage::is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const {
  return backend_->is_cancel_requested(id, ns);
}

// The upper bound of 100 is enforced by the backend; the unsigned type does not stop a negative
// number from turning into a huge one on the way in.
Result<void> Storage::update_progress(const std::string& id, uint32_t progress,
                                      const std::optional<std::string>& ns) const {
  return backend_->update_progress(id, progress, ns);
}

// The jobs returned are the dependents cancelled along with this one, not the dead-lettered job
// itself.
Result<std::vector<Job>> Storage::move_to_dead_letter(const Job& job, const std::string& error,
                                                      const std::optional<std::string>& metadata, bool shed) const {
  return backend_->move_to_dead_letter(job, error, metadata, shed);
}

// The backend answers with a pair, whether the job was cancelled and which dependents went with
// it. The dependents are dropped here, so a caller that needs them cannot get them from this
// method.
Result<bool> Storage::cancel_job(const std::string& id, const std::optional<std::string>& ns) const {
  auto out = backend_->cancel_job(id, ns);
  if (!out) return fail(std::move(out.error()));
  return out->first;
}

// When request.cut is set it points at the caller's own object, which must stay alive until the
// call returns and is worth reading only after a failure.
Result<std::vector<bool>> Storage::cancel_jobs(const JobsCancel& request) const {
  return backend_->cancel_jobs(request);
}

Result<uint64_t> Storage::expire_pending_jobs(int64_t now) const { return backend_->expire_pending_jobs(now); }

// An error does not mean that nothing expired: steps of up to 500 jobs each may have been stored
// before the one that failed.
Result<uint64_t> Storage::expire_pending_jobs_with_callback(
    int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const {
  return backend_->expire_pending_jobs_with_callback(now, on_batch);
}

Result<uint64_t> Storage::revoke_task(const std::string& task_name) const {
  return backend_->revoke_task(task_name);
}

Result<uint64_t> Storage::purge_queue(const std::string& queue) const { return backend_->purge_queue(queue); }

// There are three outcomes: a store error, nullopt when the job is already claimed, and the epoch
// of the new claim. The epoch should be kept, as check_result_fence and the fenced writes compare
// it later.
Result<std::optional<int64_t>> Storage::claim_execution(const std::string& id, const std::string& owner) const {
  return backend_->claim_execution(id, owner);
}

Result<std::vector<std::optional<int64_t>>> Storage::claim_executions(const std::vector<std::string>& ids,
                                                                      const std::string& owner) const {
  return backend_->claim_executions(ids, owner);
}

Result<void> Storage::clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const {
  return backend_->clear_execution_claim(id, ns);
}

Result<void> Storage::put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at,
                                       const std::optional<std::string>& ns) const {
  return backend_->put_back_claimed(id, fence, scheduled_at, ns);
}

// Both owners are strings, so swapping them compiles. The new epoch is what makes a late result
// from the old owner fail its fence.
Result<std::optional<int64_t>> Storage::reclaim_execution(const std::string& id, const std::string& old_owner,
                                                          const std::string& new_owner) const {
  return backend_->reclaim_execution(id, old_owner, new_owner);
}

// The answer reads the other way round from most here: false is the case in which something was
// settled.
Result<bool> Storage::settle_claim(const std::string& id, SettleGuard guard,
                                   const std::optional<std::string>& ns) const {
  return backend_->settle_claim(id, guard, ns);
}

Result<uint64_t> Storage::purge_execution_claims(int64_t cutoff) const {
  return backend_->purge_execution_claims(cutoff);
}

Result<std::vector<OverdueJob>> Storage::list_overdue_jobs(int64_t now, const std::optional<std::string>& ns) const {
  return backend_->list_overdue_jobs(now, ns);
}

// A worker that is running jobs must list itself in live_owners, or its own jobs come back as
// orphans.
Result<std::vector<OrphanedJob>> Storage::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                const std::optional<std::string>& ns) const {
  return backend_->recover_orphaned_jobs(live_owners, ns);
}

Result<std::vector<Job>> Storage::jobs_claimed_by(const std::string& owner,
                                                 const std::optional<std::string>& ns) const {
  return backend_->jobs_claimed_by(owner, ns);
}

// True is the answer for a result to be dropped, so it must not be read as the fence having
// passed.
Result<bool> Storage::check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                         std::optional<int64_t> epoch, const std::optional<std::string>& ns) const {
  return backend_->check_result_fence(id, owner, attempt, epoch, ns);
}


}  // namespace tarvon
