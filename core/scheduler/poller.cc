#include "core/scheduler/poller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/scheduler/dispatch.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/poll_plan.h"
#include "core/scheduler/shedding.h"
#include "core/base/call_deadline.h"
#include "core/base/log.h"
#include "core/storage/claim_loop.h"

namespace tarvon {
namespace {

constexpr const char* kPollerTarget = "tarvon_core::scheduler::poller";

std::atomic<ClaimAnswerHook> claim_answer_hook{nullptr};

// The claim's answer as the round reads it: as the store gave it unless a
// test set a hook and the claim took jobs.
Result<void> answer_of(const ClaimedJobs& claim) {
  const ClaimAnswerHook hook = claim_answer_hook.load(std::memory_order_relaxed);
  if (hook == nullptr || claim.claimed.empty()) return {};
  return hook(claim);
}

size_t free_slots(const DispatchChannel& sender) {
  const size_t used = sender.size();
  return used >= sender.capacity() ? 0 : sender.capacity() - used;
}

void report_expired(PollContext& ctx, std::vector<Job> expired) {
  if (ctx.events != nullptr) ctx.events->emit_cancelled(std::move(expired), std::string(kExpiredBeforeExecution));
}

// CoDel shedding of the round's claimed jobs. When it fails, every job it
// did not shed goes back to pending with its execution claim cleared, so
// none stays running without an owner and none keeps a claim that would
// bar its next one.
Result<std::vector<Job>> shed_or_put_back(PollContext& ctx, std::vector<Job> claimed, int64_t now_ms,
                                          const std::unordered_map<std::string, std::optional<int64_t>>& epochs) {
  if (ctx.state.codel().empty()) return claimed;
  std::vector<std::pair<std::string, int32_t>> kept;
  kept.reserve(claimed.size());
  for (const Job& job : claimed) kept.emplace_back(job.id, job.retry_count);
  std::unordered_set<std::string> shed;
  auto passed = shed_overloaded_job(ctx, std::move(claimed), now_ms, &shed);
  if (passed) return passed;
  for (const auto& [id, attempt] : kept) {
    if (shed.contains(id)) continue;
    const auto e = epochs.find(id);
    const std::optional<int64_t> epoch = e == epochs.end() ? std::nullopt : e->second;
    // Another owner's claim stays with its job: the round took none.
    if (!epoch) continue;
    put_back_uncounted(ctx, id, attempt, epoch, now_ms);
  }
  return passed;
}

// A failure once the worker's stop has passed its deadline is the stop
// cutting the call, not news of the store: the stop accounts for the job
// (put back, or found under the worker's claims as it exits), so it is told
// at debug level only.
void log_batch_failure(const CoreError& e) {
  const std::string text = "batch dispatch failed for a claimed job: " + e.message();
  if (call_deadline::stopped()) {
    log_debug(kPollerTarget, text + " (the worker is stopping)");
  } else {
    log_warn(kPollerTarget, text);
  }
}

// The rest of a round once its jobs are claimed, each with its execution
// claim taken in the claim's own transaction: report the expired, shed,
// then dispatch every job whose claim this worker holds (a job whose claim
// another owner held is left to that owner).
Result<bool> dispatch_claimed(PollContext& ctx, ClaimedJobs claim, int64_t now_ms, DispatchChannel& sender) {
  // Jobs expired on the way are work done: the next claim looks past them.
  const bool expired_some = !claim.expired.empty();
  report_expired(ctx, std::move(claim.expired));
  if (claim.claimed.empty()) return expired_some;
  std::unordered_map<std::string, std::optional<int64_t>> epochs;
  for (size_t i = 0; i < claim.claimed.size(); ++i) {
    epochs[claim.claimed[i].id] = i < claim.epochs.size() ? claim.epochs[i] : std::nullopt;
  }
  auto passed = shed_or_put_back(ctx, std::move(claim.claimed), now_ms, epochs);
  if (!passed) return fail(passed.error());
  RoundCounts counts = new_round_counts();
  bool found = false;
  for (Job& job : *passed) {
    const std::optional<int64_t> epoch = epochs[job.id];
    if (!epoch) continue;  // another owner holds it
    auto handled = dispatch_held_job(ctx, std::move(job), now_ms, *epoch, counts, sender);
    if (!handled) log_batch_failure(handled.error());
    found = found || (handled && *handled);
  }
  return found;
}

// What a round claims from: the active queues without the held ones, and
// the options that leave the held tasks out; none when nothing may be
// claimed (no queue left, or the namespace held).
struct ClaimRound {
  std::vector<std::string> queues;
  ClaimOptions options;
};

std::optional<ClaimRound> claim_round(PollContext& ctx, int64_t now_ms) {
  SchedulerState& st = ctx.state;
  const std::vector<std::string> active = refresh_paused_cache(ctx);
  if (active.empty()) return std::nullopt;
  HeldSubjects held = st.gate_holds().held_at(now_ms);
  if (held.whole_namespace) return std::nullopt;
  ClaimRound round{active_queues(active, held.queues),
                   ClaimOptions{.lifo_queues = st.lifo_queues(), .excluded_tasks = std::move(held.tasks)}};
  if (round.queues.empty()) return std::nullopt;
  return round;
}

Result<bool> batch_round(PollContext& ctx, DispatchChannel& sender) {
  SchedulerState& st = ctx.state;
  const int64_t now_ms = ctx.clock.now_ms();
  const auto round = claim_round(ctx, now_ms);
  if (!round) return false;
  const auto limit = batch_claim_limit(st.config().batch_size, ctx.caps.batch_claims, free_slots(sender),
                                       st.config().max_in_flight, st.in_flight().size());
  if (!limit) return false;
  auto claim = ctx.store.claim_due_jobs(round->queues, now_ms, st.ns(), *limit, round->options, st.identity());
  if (!claim) return fail(claim.error());
  if (auto answer = answer_of(*claim); !answer) return fail(answer.error());
  return dispatch_claimed(ctx, std::move(*claim), now_ms, sender);
}

Result<bool> single_round(PollContext& ctx, DispatchChannel& sender) {
  SchedulerState& st = ctx.state;
  const int64_t now_ms = ctx.clock.now_ms();
  const auto round = claim_round(ctx, now_ms);
  if (!round) return false;
  if (!single_round_may_claim(free_slots(sender), st.config().max_in_flight, st.in_flight().size())) return false;
  auto claim = ctx.store.claim_due_jobs_singly(round->queues, now_ms, st.ns(), round->options, st.identity());
  if (!claim) return fail(claim.error());
  if (auto answer = answer_of(*claim); !answer) return fail(answer.error());
  return dispatch_claimed(ctx, std::move(*claim), now_ms, sender);
}

}  // namespace

void set_claim_answer_hook(ClaimAnswerHook hook) { claim_answer_hook.store(hook, std::memory_order_relaxed); }

std::vector<std::string> refresh_paused_cache(PollContext& ctx) {
  PausedCache& cache = ctx.state.paused_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  const int64_t now = ctx.clock.monotonic_ms();
  if (!cache.loaded || paused_refresh_due(cache.refreshed_at_mono_ms, now)) {
    // A failed listing keeps the last known pauses (none claimed before the
    // first one succeeds) and is tried again at the next round.
    if (auto listed = ctx.store.list_paused_queues(ctx.state.ns())) {
      cache.paused = std::unordered_set<std::string>(listed->begin(), listed->end());
      cache.refreshed_at_mono_ms = now;
      cache.loaded = true;
    }
  }
  if (!cache.loaded) return {};
  return active_queues(ctx.state.queues(), cache.paused);
}

bool poll_due_jobs(PollContext& ctx, DispatchChannel& sender) {
  StoreHealth& health = ctx.state.store_health();
  // A failing store is tried again only once its backoff pause has passed.
  if (!health.may_try(ctx.clock.monotonic_ms())) return false;
  // Its entry may be another process's by now: nothing is claimed until a
  // beat has found it its own.
  if (ctx.gate != nullptr && !ctx.gate->may_claim(ctx.clock.monotonic_ms(), worker_liveness_window().count())) {
    return false;
  }
  // A server that stops answering (stopped, its connections open) fails
  // the round once the round has waited store_answer_wait() in all, as one
  // that refuses would at once: the outage is told the same way.
  const ScopedCallDeadline answer(std::chrono::steady_clock::now() + store_answer_wait());
  const bool batch = use_batch_claims(ctx.state.config().batch_size, ctx.caps.batch_claims);
  Result<bool> found = batch ? batch_round(ctx, sender) : single_round(ctx, sender);
  if (auto at = ctx.state.earliest_deferred().take()) ctx.state.wake_times().schedule(*at);
  // A gate that began a hold changes what the next claim leaves out: it
  // is asked at once, as after a round that found work.
  const bool held_more = ctx.state.gate_holds().take_changed();
  if (found && held_more) *found = true;
  if (!found) {
    // A round the run's stop cut short (a claim waiting for the lock behind
    // a large write gives up at the stop) says nothing of the store; what
    // its claim took, if anything, is asked for before the run ends.
    if (call_deadline::stopped()) {
      ctx.state.note_claim_cut();
      return false;
    }
    const int64_t now = ctx.clock.monotonic_ms();
    const int64_t began = unanswered_since(now);
    switch (const auto verdict = health.note_failure(found.error(), now, ctx.random.next_u64(), began)) {
      case StoreHealth::Verdict::OutageStarts:
      case StoreHealth::Verdict::OutageReport:
      case StoreHealth::Verdict::OutageGoesOn:
        log_outage(verdict, found.error(), health.outage_ms(now));
        break;
      case StoreHealth::Verdict::Lasting:
        log_error(kSchedulerLogTarget, "scheduler error: " + found.error().message());
        break;
      case StoreHealth::Verdict::Conflict:
        log_conflict(found.error());
        break;
      case StoreHealth::Verdict::Stop:
        log_error(kSchedulerLogTarget, "scheduler error: " + found.error().message());
        log_error(kSchedulerLogTarget, "[tarvon] the store failed " + std::to_string(kLastingFailurePasses) +
                               " polls in a row with an error that does not pass; stopping the worker");
        ctx.state.shutdown_signal()->notify();
        break;
    }
    return false;
  }
  if (auto ended = health.note_success(ctx.clock.monotonic_ms())) log_outage_end(*ended);
  return *found;
}

}  // namespace tarvon
