/*
 * Adapts the scheduler's polling operations to the storage handles, doing small conversions where
 * the two sides differ in type or shape. Costs and batch limits are narrowed to 32 bits by
 * clamping, store answers are repacked into ClaimedJobs and ExecutionClaim, and some arguments
 * change order. The adapter keeps no state of its own beyond references to the handles and the
 * clock, so both must outlive it.
 */
#include "core/scheduler/storage_poll_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/quota/admission.h"
#include "core/storage/circuit_breaker.h"

namespace tarvon {

uint32_t token_cost(double cost) {
  // The negated test also catches NaN, for which every ordered comparison is false; written as
  // cost <= 0 it would let NaN reach the integer cast, which is undefined.
  if (!(cost > 0)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
  // The clamp must come before the cast, since converting a double beyond the uint32_t range is
  // undefined. Infinity ends up at the maximum, 4294967295.
  return static_cast<uint32_t>(std::min(std::ceil(cost), kMax));
}

Result<bool> StoragePollStore::take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) {
  return s_.rate_limit_store.take_tokens(key, limit.max_tokens, limit.refill_rate, token_cost(cost));
}

Result<BreakerAdmission> StoragePollStore::admit_through_breaker(const std::string& task_name) {
  // The tarvon:: prefix is needed: inside the class the member of the same name hides the free
  // function.
  return tarvon::admit_through_breaker(s_.breaker_store, task_name, clock_);
}

Result<std::optional<int64_t>> StoragePollStore::namespace_max_running(const Namespace& ns) {
  auto quota = lookup_namespace_quota(s_.store.quota_cache(), s_.store, ns);
  if (!quota) return fail(std::move(quota.error()));
  // No quota entry is a success holding an empty optional, which the caller can tell apart from a
  // failed lookup.
  if (!*quota) return std::optional<int64_t>();
  return (*quota)->max_running;
}

Result<int64_t> StoragePollStore::count_namespace_running(const Namespace& ns) {
  return s_.store.count_queue_jobs(ns, JobStatus::Running);
}

Result<int64_t> StoragePollStore::count_queue_running(const std::string& queue, const Namespace& ns) {
  // Fetches the queue's whole stats and keeps just the running count.
  auto stats = s_.store.stats_by_queue(queue, ns);
  if (!stats) return fail(std::move(stats.error()));
  return stats->running;
}

Result<int64_t> StoragePollStore::count_task_running(const std::string& task, const Namespace& ns) {
  return s_.store.count_task_jobs(task, ns);
}

Result<ClaimedJobs> StoragePollStore::claim_due_jobs(const std::vector<std::string>& queues, int64_t now_ms,
                                                     const Namespace& ns, uint64_t limit, const ClaimOptions& options,
                                                     const std::string& owner) {
  // Clamps instead of casting directly, because a cast would wrap: a limit of 4294967296 would
  // become 0 and ask for no jobs.
  const auto batch = static_cast<uint32_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  return s_.store.claim_due_jobs(queues, now_ms, ns, batch, options, owner);
}

// Gives a single claim the same shape as a batch, so callers can handle both alike. With nothing
// claimed, both vectors stay empty and the call still succeeds.
Result<ClaimedJobs> StoragePollStore::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now_ms,
                                                            const Namespace& ns, const ClaimOptions& options,
                                                            const std::string& owner) {
  auto one = s_.store.claim_due_jobs_singly(queues, now_ms, ns, options, owner);
  if (!one) return fail(std::move(one.error()));
  ClaimedJobs out;
  if (one->claimed) {
    // The job and its epoch are pushed together, so claimed[i] and epochs[i] belong to the same
    // job.
    out.claimed.push_back(std::move(*one->claimed));
    out.epochs.push_back(one->epoch);
  }
  // Expired jobs are handed on even when no job was claimed.
  out.expired = std::move(one->expired);
  return out;
}

Result<std::vector<ExecutionClaim>> StoragePollStore::claim_executions(const std::vector<std::string>& job_ids,
                                                                       const std::string& owner) {
  auto claims = s_.store.claim_executions(job_ids, owner);
  if (!claims) return fail(std::move(claims.error()));
  std::vector<ExecutionClaim> out;
  out.reserve(claims->size());
  // The test is on the presence of an epoch, not its value, so an epoch of 0 still counts as a
  // claim. Entries keep the order of the store's answer.
  for (const auto& epoch : *claims) out.push_back(epoch ? ExecutionClaim{true, *epoch} : ExecutionClaim{});
  return out;
}

Result<std::optional<int64_t>> StoragePollStore::claim_execution(const std::string& job_id,
                                                                 const std::string& owner) {
  return s_.store.claim_execution(job_id, owner);
}

Result<void> StoragePollStore::clear_execution_claim(const std::string& job_id, const Namespace& ns) {
  return s_.store.clear_execution_claim(job_id, ns);
}

Result<void> StoragePollStore::reschedule_job(const std::string& job_id, const Namespace& ns, int64_t at_ms) {
  // The store takes the time before the namespace, the reverse of this interface; put_back_claimed
  // swaps them too.
  return s_.store.reschedule_job(job_id, at_ms, ns);
}

Result<void> StoragePollStore::put_back_claimed(const std::string& job_id, const ResultFence& fence,
                                                const Namespace& ns, int64_t at_ms) {
  return s_.store.put_back_claimed(job_id, fence, at_ms, ns);
}

Result<std::vector<std::string>> StoragePollStore::list_paused_queues(const Namespace& ns) {
  return s_.store.list_paused_queues(ns);
}

Result<std::vector<Job>> StoragePollStore::move_to_dead_letter(const Job& job, const std::string& error,
                                                               const std::optional<std::string>& note, bool shed) {
  return s_.store.move_to_dead_letter(job, error, note, shed);
}

}  // namespace tarvon
