#include "core/scheduler/dispatch_limits.h"

namespace tarvon {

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

Result<DispatchDecision> check_dispatch_limits(const Job& job, const TaskConfig* task, const QueueConfig* queue,
                                               LimitProbe& probe) {
  const bool on_excess_drop = task != nullptr && task->on_excess_drop;
  if (queue != nullptr && queue->rate_limit) {
    auto taken = probe.take_tokens("queue:" + job.queue, 1.0, *queue->rate_limit);
    if (!taken) return fail(taken.error());
    if (!*taken) return rate_limit_excess_action(on_excess_drop, "queue '" + job.queue + "'");
  }
  if (task == nullptr) return DispatchDecision::dispatch();
  if (task->circuit_breaker.enabled) {
    auto allowed = probe.allow_through_breaker(job.task_name);
    if (!allowed) return fail(allowed.error());
    if (!*allowed) return DispatchDecision::defer(kBreakerOpenDeferMs);
  }
  if (task->rate_limit) {
    auto taken = probe.take_tokens(job.task_name, 1.0, *task->rate_limit);
    if (!taken) return fail(taken.error());
    if (!*taken) return rate_limit_excess_action(on_excess_drop, "task '" + job.task_name + "'");
  }
  return DispatchDecision::dispatch();
}

}  // namespace tarvon
