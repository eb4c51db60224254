// The gates a claimed job passes before dispatch: the rate limits of its
// queue and task and its task's circuit breaker. check_dispatch_limits
// answers Dispatch, Defer (with the delay before the job is due again) or
// Drop (with the reason written to the dead-letter entry).
//
// The store calls behind the gates (token buckets, breaker admission) go
// through a LimitProbe so the decision can be tested without a store; the
// scheduler's probe calls the store's take_tokens and admit_through_breaker.
// The gates run in a fixed order and stop at the first refusal:
//   1. queue rate limit (bucket "queue:{queue}"), refused as the task's
//      on_excess says (a task without configuration defers);
//   2. no task configuration: dispatch;
//   3. open circuit breaker: defer 5000 ms;
//   4. task rate limit (bucket keyed by the bare task name).
// A queue token taken in 1 is spent even when a later gate refuses the job.
//
// A deferral also says what the gate shuts and until when it may open
// (gate_holds.h): a refused bucket holds its queue or task for the refill
// time of one token (1000 / refill rate ms; the bucket's level is not
// known, so the token may come sooner), the breaker holds the task until
// its cooldown ends or a job of it finishes (a probe's outcome).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/job.h"
#include "core/scheduler/gate_holds.h"
#include "core/scheduler/scheduler_config.h"
#include "core/storage/circuit_breaker.h"

namespace tarvon {

struct DispatchDecision {
  enum class Kind { Dispatch, Defer, Drop };
  Kind kind = Kind::Dispatch;
  uint64_t delay_ms = 0;  // Defer
  std::string reason;     // Drop
  // Defer by a gate: what it shuts, until it may open.
  std::optional<GateHold> shut;

  static DispatchDecision dispatch() { return {}; }
  static DispatchDecision defer(uint64_t ms, std::optional<GateHold> shut = std::nullopt) {
    return {Kind::Defer, ms, {}, std::move(shut)};
  }
  static DispatchDecision drop(std::string reason) { return {Kind::Drop, 0, std::move(reason), std::nullopt}; }

  bool operator==(const DispatchDecision&) const = default;
};

inline constexpr uint64_t kRateLimitDeferMs = 1000;
inline constexpr uint64_t kBreakerOpenDeferMs = 5000;

// "rate_limit: {subject} is over its dispatch rate limit, and its on_excess
// is drop"; subject is e.g. "queue 'emails'" or "task 'send'".
std::string rate_limit_drop_reason(std::string_view subject);

// Drop with that reason when on_excess is drop, else Defer 1000 ms.
DispatchDecision rate_limit_excess_action(bool on_excess_drop, std::string_view subject);

// The time one token takes to refill, in whole ms (at least 1); a bucket
// that does not refill gives the largest value.
int64_t token_refill_ms(const TokenBucketLimit& limit);

// The store calls of the gates.
class LimitProbe {
 public:
  virtual ~LimitProbe() = default;
  // Takes `cost` tokens from the bucket `key`; false when it has too few.
  virtual Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) = 0;
  // Whether the task's circuit breaker admits a run now, and if not until
  // when it refuses (circuit_breaker.h).
  virtual Result<BreakerAdmission> admit_through_breaker(const std::string& task_name) = 0;
};

// The gates for `job` at now_ms; `task` and `queue` are the job's
// configurations or null. A failed store call is returned.
Result<DispatchDecision> check_dispatch_limits(const Job& job, const TaskConfig* task, const QueueConfig* queue,
                                               LimitProbe& probe, int64_t now_ms);

}  // namespace tarvon
