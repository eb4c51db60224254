/*
 * Decides what becomes of a failed attempt and when a retry is due. route_failure picks the route
 * first; if that is CheckBudget, the outcome of taking a token goes to settle_retry_budget for the
 * final route. compute_retry_at supplies the time for a retry.
 */
#include "core/scheduler/retry_schedule.h"

#include <algorithm>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/scheduler/store_health.h"

namespace tarvon {

int64_t compute_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now_ms, RandomSource& random) {
  // A negative attempt skips the list and backs off as attempt 0.
  if (policy.retry_delays && attempt >= 0 && static_cast<size_t>(attempt) < policy.retry_delays->size()) {
    return sat_add(now_ms, (*policy.retry_delays)[static_cast<size_t>(attempt)]);
  }
  const int shift = std::clamp(attempt, 0, 30);
  const int64_t exp = sat_mul(policy.base_delay_ms, int64_t{1} << shift);
  const int64_t cap = std::min(policy.max_retry_delay_ms, exp);
  if (cap <= 0) return now_ms;
  // The extra one makes the cap itself reachable: a cap of 1000 gives delays from 0 to 1000.
  const uint64_t span = static_cast<uint64_t>(cap) + 1;
  return sat_add(now_ms, static_cast<int64_t>(random.next_u64() % span));
}

FailureRoute route_failure(bool should_retry, int32_t retry_count, int32_t max_retries,
                           const RetryPolicy& policy) {
  if (!should_retry || retry_count >= max_retries) return FailureRoute::DeadLetter;
  return policy.retry_budget ? FailureRoute::CheckBudget : FailureRoute::Retry;
}

std::string retry_budget_key(const std::optional<std::string>& ns, std::string_view task_name) {
  // Without a namespace the task "send" gives "retry::::send"; with namespace "x" it gives
  // "retry::x::send".
  std::string key = "retry::";
  if (ns) key += *ns;
  key += "::";
  key += task_name;
  return key;
}

BudgetVerdict settle_retry_budget(const Result<bool>& taken, std::string_view task_name, std::string_view job_id) {
  if (!taken) {
    log_error(kSchedulerLogTarget,
              "retry budget check failed for " + std::string(task_name) + ": " + taken.error().message());
    return {FailureRoute::Retry, std::nullopt};
  }
  if (*taken) return {FailureRoute::Retry, std::nullopt};
  log_warn("tarvon_core::scheduler::result_handler",
           "retry budget exhausted for " + std::string(task_name) + "; dead-lettering " + std::string(job_id));
  return {FailureRoute::DeadLetter, std::string(kRetryBudgetExhaustedNote)};
}

}  // namespace tarvon
