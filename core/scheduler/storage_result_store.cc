/*
 * Adapts the result-handling operations to the storage handles; most are one call with the
 * arguments passed through. The exceptions check a range, rebuild a batch in the store's own
 * record type, or round a token cost before forwarding. The class holds only references to the
 * handles and the clock, so both must outlive it, and it adds no ordering between calls:
 * sequencing a job's completion, claim clearing and metrics is up to the caller.
 */
#include "core/scheduler/storage_result_store.h"

#include <limits>

#include "core/scheduler/storage_poll_store.h"
#include "core/storage/circuit_breaker.h"

namespace tarvon {

Result<bool> StorageResultStore::check_result_fence(const std::string& job_id, const std::string& owner,
                                                    uint32_t attempt, std::optional<int64_t> epoch,
                                                    const Namespace& ns) {
  // An attempt beyond the stored retry count's range cannot own the job.
  if (attempt > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return true;
  // The cast cannot change the value here, because the check above has answered attempts over
  // 2147483647. Without it, 2147483648 would reach the store as a negative attempt.
  return s_.store.check_result_fence(job_id, owner, static_cast<int32_t>(attempt), epoch, ns);
}

Result<void> StorageResultStore::complete_job(const std::string& job_id, const std::optional<Bytes>& result,
                                              const Namespace& ns) {
  return s_.store.complete_job(job_id, result, ns);
}

// Copies four fields of each record into the store's completion type, in the order given. This
// path passes no fence and returns one result for the whole batch; complete_jobs_fenced hands over
// the records as they are and gets verdicts back.
Result<void> StorageResultStore::complete_jobs(const std::vector<SuccessRecord>& successes, const Namespace& ns) {
  std::vector<JobCompletion> completions;
  completions.reserve(successes.size());
  // The braces fill JobCompletion by position, so this order must follow the order of its fields.
  for (const SuccessRecord& s : successes) completions.push_back({s.job_id, s.task_name, s.result, s.wall_time_ns});
  return s_.store.complete_jobs(completions, ns);
}

Result<std::vector<CompletionVerdict>> StorageResultStore::complete_jobs_fenced(
    const std::vector<SuccessRecord>& successes, const Namespace& ns) {
  return s_.store.complete_jobs_fenced(successes, ns);
}

Result<void> StorageResultStore::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
  return s_.store.clear_execution_claim(job_id, ns);
}

Result<void> StorageResultStore::record_metric(const std::string& task_name, const std::string& job_id,
                                               int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                                               const Namespace& ns) {
  // Filled by position too. Wall time and memory are both int64_t, so swapping them would still
  // compile and store wrong figures.
  return s_.store.record_metric(TaskRunMetric{task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns});
}

Result<void> StorageResultStore::record_job_error(const std::string& job_id, int32_t attempt,
                                                  const std::string& error, const Namespace& ns) {
  return s_.store.record_job_error(job_id, attempt, error, ns);
}

Result<std::optional<Job>> StorageResultStore::get_job(const std::string& job_id, const Namespace& ns) {
  return s_.store.get_job(job_id, ns);
}

Result<bool> StorageResultStore::is_cancel_requested(const std::string& job_id, const Namespace& ns) {
  return s_.store.is_cancel_requested(job_id, ns);
}

Result<bool> StorageResultStore::end_step_if_run_ended(const std::string& job_id, const Namespace& ns) {
  return s_.store.end_step_if_run_ended(job_id, ns);
}

Result<RetryTaken> StorageResultStore::schedule_retry(const std::string& job_id, int64_t at_ms, const Namespace& ns) {
  // As with rescheduling on the poll side, the time comes before the namespace in the store's
  // call.
  return s_.store.schedule_retry(job_id, at_ms, ns);
}

Result<std::vector<SettledFailure>> StorageResultStore::settle_failures(const std::vector<FailedAttempt>& batch,
                                                                        const Namespace& ns) {
  return s_.store.settle_failures(batch, ns);
}

Result<std::vector<Job>> StorageResultStore::move_to_dead_letter(const Job& job, const std::string& error,
                                                                 const std::optional<std::string>& note, bool shed) {
  // Uses the dead-letter handle, whereas StoragePollStore sends its own dead-letter moves through
  // the main one.
  return s_.dead_letter_store.move_to_dead_letter(job, error, note, shed);
}

Result<void> StorageResultStore::mark_job_cancelled(const std::string& job_id, const Namespace& ns) {
  return s_.store.mark_job_cancelled(job_id, ns);
}

Result<bool> StorageResultStore::take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) {
  // token_cost rounds up, so a cost of 0.5 takes one whole token, and a zero, negative or NaN cost
  // asks for 0.
  return s_.rate_limit_store.take_tokens(key, limit.max_tokens, limit.refill_rate, token_cost(cost));
}

Result<void> StorageResultStore::notify_job_ready(const Namespace& ns, const std::string& queue, int64_t at_ms) {
  s_.store.notify_job_ready(ns, queue, at_ms);
  // The interface wants a Result, so success is returned whatever became of the wake-up.
  return {};
}

Result<void> StorageResultStore::record_breaker_success(const std::string& task_name) {
  // Qualified because the member hides the free function of the same name; the breaker gets the
  // clock given at construction, so its times come from one source.
  return tarvon::record_breaker_success(s_.breaker_store, task_name, clock_);
}

Result<void> StorageResultStore::record_breaker_failure(const std::string& task_name) {
  return tarvon::record_breaker_failure(s_.breaker_store, task_name, clock_);
}

}  // namespace tarvon
