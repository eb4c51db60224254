// When and whether a failed job runs again.
//
// route_failure decides between a retry and the dead-letter queue from the
// outcome and the task's policy; a task with a retry budget then asks the
// store's token bucket (key retry_budget_key) and settle_retry_budget turns
// that answer into the final route. compute_retry_at gives the due time of
// the retry: the task's fixed delay for this attempt when it has one,
// otherwise full-jitter exponential backoff capped by max_retry_delay_ms.
//
// Pure functions apart from the log lines of settle_retry_budget;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/scheduler/random_source.h"
#include "core/scheduler/scheduler_config.h"

namespace tarvon {

// The dead-letter note of a job refused a retry by its task's budget.
inline constexpr const char* kRetryBudgetExhaustedNote = "retry_budget_exhausted";

// The due time of retry number `attempt` (the failed run's retry count) with
// `now_ms` the wall clock: now + retry_delays[attempt] when the policy has
// that many delays; otherwise now + (r mod (cap + 1)) with
// cap = min(max_retry_delay, base × 2^min(attempt, 30)), and now when the cap
// is not positive. Sums saturate.
int64_t compute_retry_at(const RetryPolicy& policy, int32_t attempt, int64_t now_ms, RandomSource& random);

enum class FailureRoute {
  Retry,
  DeadLetter,
  // Retries remain but the task has a retry budget: ask it first.
  CheckBudget,
};

// should_retry false, or retry_count >= max_retries, dead-letters (without
// consulting the budget); otherwise a retry, through the budget when the
// policy has one.
FailureRoute route_failure(bool should_retry, int32_t retry_count, int32_t max_retries, const RetryPolicy& policy);

// "retry::{namespace}::{task}", the namespace empty for the default scope.
std::string retry_budget_key(const std::optional<std::string>& ns, std::string_view task_name);

struct BudgetVerdict {
  FailureRoute route;  // Retry or DeadLetter
  // kRetryBudgetExhaustedNote when the budget refused the retry.
  std::optional<std::string> note;
};

// The answer of the budget's token bucket: a token taken retries; an empty
// bucket dead-letters with the exhausted note (and a warning); a store error
// is logged and retries (the budget fails open).
BudgetVerdict settle_retry_budget(const Result<bool>& taken, std::string_view task_name, std::string_view job_id);

}  // namespace tarvon
