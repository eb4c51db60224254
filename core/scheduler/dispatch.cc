#include "core/scheduler/dispatch.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/scheduler/dispatch_limits.h"
#include "core/scheduler/shedding.h"
#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr const char* kDispatchLogTarget = "tarvon_core::scheduler::poller";

// Holds what a gate shut (gate_holds.h) until it may open, but no longer
// than until the refused job, due again at `due_ms`, tests it afresh; the
// loop polls when the hold ends.
void hold_shut_gate(PollContext& ctx, GateHold hold, int64_t now_ms, int64_t due_ms) {
  hold.until_ms = std::min(hold.until_ms, due_ms);
  ctx.state.gate_holds().hold(hold, now_ms);
  if (hold.until_ms > now_ms) ctx.state.wake_times().schedule(hold.until_ms);
}

// The subject a cap refusal shuts: until a slot is freed.
std::optional<GateHold> cap_hold(const Job& job, CapVerdict verdict) {
  constexpr int64_t kUntilFreed = std::numeric_limits<int64_t>::max();
  switch (verdict) {
    case CapVerdict::Pass:
      return std::nullopt;
    case CapVerdict::NamespaceCap:
      return GateHold{HeldSubject::Namespace, {}, kUntilFreed, true};
    case CapVerdict::QueueCap:
      return GateHold{HeldSubject::Queue, job.queue, kUntilFreed, true};
    case CapVerdict::TaskCap:
    case CapVerdict::WorkerTaskCap:
      return GateHold{HeldSubject::Task, job.task_name, kUntilFreed, true};
  }
  return std::nullopt;
}

std::optional<StartedEvent> started_event(PollContext& ctx, const Job& job, int64_t epoch) {
  if (ctx.events == nullptr) return std::nullopt;
  StartedEvent e{job.id, job.queue, job.task_name, job.retry_count, epoch, std::nullopt};
  if (ctx.events->carries_payloads()) e.payload = job.payload;
  return e;
}

}  // namespace

Result<bool> dispatch_claimed_job(PollContext& ctx, Job job, int64_t now_ms, int64_t epoch, RoundCounts& counts,
                                  DispatchChannel& sender) {
  SchedulerState& st = ctx.state;
  auto verdict = check_dispatch_caps(job, st.task_config(job.task_name), st.queue_config(job.queue), counts,
                                     ctx.store, st.in_flight());
  if (!verdict || *verdict != CapVerdict::Pass) {
    const uint64_t delay = put_back_delay_ms(PutBackCause::ConcurrencyCap, ctx.random);
    if (auto hold = verdict ? cap_hold(job, *verdict) : std::nullopt) {
      hold_shut_gate(ctx, std::move(*hold), now_ms, due_after(now_ms, delay));
    }
    if (auto r = put_back_job(ctx, job, now_ms, delay, counts, epoch); !r) return fail(r.error());
    if (!verdict) return fail(verdict.error());
    return false;
  }
  AttemptIdentity attempt = st.register_in_flight(job.id, job.task_name, job.queue,
                                                  static_cast<uint32_t>(job.retry_count), epoch, job.metadata,
                                                  job.max_retries);
  // job.started goes out before a worker can take the job: published after
  // the send, a quick job's job.completed could reach the sinks first.
  std::optional<StartedEvent> event = started_event(ctx, job, epoch);
  DispatchedJob dispatched{std::move(job), attempt, ctx.clock.monotonic_ms()};
  const TrySend sent = sender.try_send_announced(std::move(dispatched), [&] {
    if (event) ctx.events->publish_started(std::move(*event));
  });
  if (sent == TrySend::Ok) return true;
  // A refused offer leaves the value with the caller.
  Job& back = dispatched.job;
  log_warn(kDispatchLogTarget, sent == TrySend::Closed
                              ? "worker channel closed; rescheduling job " + back.id + " (worker pool shutting down)"
                              : "worker channel full; rescheduling job " + back.id + " (worker pool is behind)");
  st.forget_in_flight(back.id, attempt);
  if (auto r = put_back_job(ctx, back, now_ms, PutBackCause::ChannelUnavailable, counts, epoch); !r) {
    return fail(r.error());
  }
  return false;
}

namespace {

// The gates (dispatch_limits.h), then dispatch. `held_epoch` is the execution
// claim when the claim already took it; without one the claim is taken here
// once the gates pass, and a refusal before that has no claim to clear.
Result<bool> gate_and_dispatch_job(PollContext& ctx, Job job, int64_t now_ms, std::optional<int64_t> held_epoch,
                                   RoundCounts& counts, DispatchChannel& sender) {
  SchedulerState& st = ctx.state;
  const bool holds_claim = held_epoch.has_value();
  auto decision =
      check_dispatch_limits(job, st.task_config(job.task_name), st.queue_config(job.queue), ctx.store, now_ms);
  if (!decision) {
    if (auto r = put_back_job(ctx, job, now_ms, PutBackCause::ConcurrencyCap, counts, held_epoch); !r) {
      return fail(r.error());
    }
    return fail(decision.error());
  }
  switch (decision->kind) {
    case DispatchDecision::Kind::Dispatch: {
      if (held_epoch) return dispatch_claimed_job(ctx, std::move(job), now_ms, *held_epoch, counts, sender);
      auto epoch = ctx.store.claim_execution(job.id, st.identity());
      if (epoch && *epoch) return dispatch_claimed_job(ctx, std::move(job), now_ms, **epoch, counts, sender);
      if (epoch) return false;  // another owner holds the claim
      // A store that is away is the outage's, told once by the store health.
      const int64_t now = ctx.clock.monotonic_ms();
      const bool outage = st.store_health().note_outside_failure(epoch.error(), now, unanswered_since(now));
      log(outage ? LogLevel::Debug : LogLevel::Warn, kDispatchLogTarget,
          "claim_execution error for job " + job.id + "; rolling back to Pending: " + epoch.error().message());
      if (auto r = put_back_job(ctx, job, now_ms, PutBackCause::ClaimFailed, counts, std::nullopt); !r) {
        return fail(r.error());
      }
      return false;
    }
    case DispatchDecision::Kind::Defer: {
      const uint64_t d = jitter_deferral(decision->delay_ms, ctx.random.next_u64());
      if (decision->shut) hold_shut_gate(ctx, std::move(*decision->shut), now_ms, due_after(now_ms, d));
      if (auto r = put_back_job(ctx, job, now_ms, d, counts, held_epoch); !r) return fail(r.error());
      return false;
    }
    case DispatchDecision::Kind::Drop:
      if (auto r = shed_job(ctx, job, decision->reason, holds_claim); !r) {
        // Neither shed nor run, it would stay running with no owner: it goes
        // back to pending, as a job whose gates could not be checked.
        (void)put_back_job(ctx, job, now_ms, PutBackCause::ConcurrencyCap, counts, held_epoch);
        return fail(r.error());
      }
      release_in_flight_counts(counts, job);
      return true;
  }
  return false;
}

}  // namespace

Result<bool> claim_and_dispatch_job(PollContext& ctx, Job job, int64_t now_ms, RoundCounts& counts,
                                    DispatchChannel& sender) {
  return gate_and_dispatch_job(ctx, std::move(job), now_ms, std::nullopt, counts, sender);
}

Result<bool> dispatch_held_job(PollContext& ctx, Job job, int64_t now_ms, int64_t epoch, RoundCounts& counts,
                               DispatchChannel& sender) {
  return gate_and_dispatch_job(ctx, std::move(job), now_ms, epoch, counts, sender);
}

}  // namespace tarvon
