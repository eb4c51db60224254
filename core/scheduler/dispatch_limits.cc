/*
 * Takes a claimed job through the store-backed gates and turns the first refusal into a decision.
 * A bucket's refusal goes through refused_by_bucket, which drops or defers by the task's setting
 * and works out how long the subject stays held; a breaker's refusal defers whatever that setting
 * is. Nothing is kept here between calls: bucket levels and breaker state lie behind the probe.
 */
#include "core/scheduler/dispatch_limits.h"

#include <cmath>
#include <limits>

#include "core/base/clock.h"

namespace tarvon {
namespace {

// A refused bucket's decision: its excess action, and for a deferral its
// subject held for the refill of one token.
DispatchDecision refused_by_bucket(bool on_excess_drop, std::string_view what, HeldSubject subject,
                                   const std::string& name, const TokenBucketLimit& limit, int64_t now_ms) {
  DispatchDecision d = rate_limit_excess_action(on_excess_drop, what);
  // token_refill_ms may return the largest int64, to which a plain + could not add now_ms without
  // overflow.
  if (d.kind == DispatchDecision::Kind::Defer) d.shut = GateHold{subject, name, sat_add(now_ms, token_refill_ms(limit)), false};
  return d;
}

}  // namespace

std::string rate_limit_drop_reason(std::string_view subject) {
  std::string out = "rate_limit: ";
  out += subject;
  out += " is over its dispatch rate limit, and its on_excess is drop";
  return out;
}

DispatchDecision rate_limit_excess_action(bool on_excess_drop, std::string_view subject) {
  if (on_excess_drop) return DispatchDecision::drop(rate_limit_drop_reason(subject));
  return DispatchDecision::defer(kRateLimitDeferMs);
}

int64_t token_refill_ms(const TokenBucketLimit& limit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Negated so that NaN, for which every comparison is false, ends here along with zero and
  // negative rates.
  if (!(limit.refill_rate > 0)) return kMax;
  // Rounded up so that the wait is not shorter than the refill: a rate of 3 gives 333.3, so 334.
  const double ms = std::ceil(1000.0 / limit.refill_rate);
  // Has to come before the cast, since converting a double outside the range of int64_t is
  // undefined. kMax itself rounds up to 2^63 as a double, so an equal value must be caught too.
  if (!(ms < static_cast<double>(kMax))) return kMax;
  // An infinite rate gives 0, which is raised to 1.
  return ms < 1 ? 1 : static_cast<int64_t>(ms);
}

Result<DispatchDecision> check_dispatch_limits(const Job& job, const TaskConfig* task, const QueueConfig* queue,
                                               LimitProbe& probe, int64_t now_ms) {
  const bool on_excess_drop = task != nullptr && task->on_excess_drop;
  if (queue != nullptr && queue->rate_limit) {
    // The prefix keeps a queue's bucket apart from that of a task with the same name.
    auto taken = probe.take_tokens("queue:" + job.queue, 1.0, *queue->rate_limit);
    if (!taken) return fail(taken.error());
    if (!*taken) {
      return refused_by_bucket(on_excess_drop, "queue '" + job.queue + "'", HeldSubject::Queue, job.queue,
                               *queue->rate_limit, now_ms);
    }
  }
  if (task == nullptr) return DispatchDecision::dispatch();
  // Asked before the task's bucket, so a job the breaker refuses costs no task token.
  if (task->circuit_breaker.enabled) {
    auto admitted = probe.admit_through_breaker(job.task_name);
    if (!admitted) return fail(admitted.error());
    if (!admitted->allow) {
      return DispatchDecision::defer(kBreakerOpenDeferMs,
                                     GateHold{HeldSubject::Task, job.task_name, admitted->refused_until, true});
    }
  }
  if (task->rate_limit) {
    auto taken = probe.take_tokens(job.task_name, 1.0, *task->rate_limit);
    if (!taken) return fail(taken.error());
    if (!*taken) {
      return refused_by_bucket(on_excess_drop, "task '" + job.task_name + "'", HeldSubject::Task, job.task_name,
                               *task->rate_limit, now_ms);
    }
  }
  return DispatchDecision::dispatch();
}

}  // namespace tarvon
