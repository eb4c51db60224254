/*
 * Decides, right before a runner starts a job, whether the start still stands. may_start measures
 * the wait since dispatch and, once it reaches the threshold, asks the store about the execution
 * claim. A lost claim goes through drop, a held one through asked_to_cancel, and a failed check
 * goes round through pause until the store answers or the stop passes. The threshold is
 * process-wide; the rest of the state is reached through what the StartCheck was built with.
 */
#include "core/scheduler/dispatch_start.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/base/backoff.h"
#include "core/base/log.h"
#include "core/storage/workflow_node_verdict.h"

namespace tarvon {
namespace {

// The dispatching module's: the line belongs with dispatch's other refusals.
constexpr const char* kStartLogTarget = "tarvon_core::scheduler::poller";
// A check still failing after this many tries is reported again.
constexpr uint32_t kReportEvery = 30;
// The longest sleep of a pause between two looks at the stop.
constexpr std::chrono::milliseconds kStopLookEvery{50};

// Atomic because runner threads may load it while another thread sets it. It guards no other data,
// so the relaxed load in may_start is enough.
std::atomic<int64_t> recheck_after_ms{kChannelRecheckAfter.count()};

// What a check of a job's execution claim found, once the store answered.
enum class ClaimCheck : uint8_t { Held, Lost };

}  // namespace


void set_channel_recheck_after(std::chrono::milliseconds wait) { recheck_after_ms.store(wait.count()); }

bool StartCheck::pause(uint32_t failures) const {
  // The end is fixed once, so the short sleeps do not stretch the pause: 120 ms is slept as about
  // 50, 50 and 20.
  const auto until = std::chrono::steady_clock::now() + outage_pause(failures, backoff_random());
  for (;;) {
    // Looked at before the time, so a stop that passed during the last sleep still gives false.
    if (stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStopLookEvery));
  }
}

bool StartCheck::asked_to_cancel(const DispatchedJob& dispatched) const {
  const Job& job = dispatched.job;
  if (!node_of_job_metadata(job.metadata)) return false;
  // The lambda keeps the deadline to this one store call; it is gone before anything is logged.
  auto asked = [&] {
    const ScopedCallDeadline bounded(stop_);
    return store_.is_cancel_requested(job.id, state_.ns());
  }();
  if (!asked) {
    log_warn(kStartLogTarget, "starting workflow step job " + job.id + ": whether it was asked to cancel could not be "
                                  "read: " + asked.error().message());
    return false;
  }
  if (!*asked) return false;
  log_info(kStartLogTarget, "not starting job " + job.id + " (task " + job.task_name +
                                "): it was asked to cancel (its workflow run was cancelled) before it started");
  return true;
}

TaskCancelled cancelled_unstarted(const DispatchedJob& dispatched) {
  return TaskCancelled{dispatched.job.id, dispatched.job.task_name, 0, dispatched.attempt};
}

StartVerdict StartCheck::drop(const DispatchedJob& dispatched, int64_t waited) const {
  state_.finish_in_flight(dispatched.job.id, dispatched.attempt);
  log_info(kStartLogTarget, "not starting job " + dispatched.job.id + " (task " + dispatched.job.task_name +
                                "): it waited " + std::to_string(waited) +
                                " ms since dispatch and its execution claim is no longer this worker's; the job was "
                                "handed back meanwhile");
  return StartVerdict::Drop;
}

StartVerdict StartCheck::may_start(const DispatchedJob& dispatched) const {
  if (!dispatched.dispatched_mono_ms) return StartVerdict::Start;
  const int64_t waited = sat_sub(clock_.monotonic_ms(), *dispatched.dispatched_mono_ms);
  // Strictly less: at 5000, a wait of 4999 ms starts unchecked and one of 5000 ms is checked.
  if (waited < recheck_after_ms.load(std::memory_order_relaxed)) return StartVerdict::Start;
  const Job& job = dispatched.job;
  const AttemptIdentity& attempt = dispatched.attempt;
  for (uint32_t failures = 0;;) {
    auto claim = [&]() -> Result<ClaimCheck> {
      const ScopedCallDeadline bounded(stop_);
      auto lost = store_.check_result_fence(job.id, attempt.owner, attempt.attempt, attempt.epoch, state_.ns());
      // An error stays apart from Lost: it says nothing about the claim, and dropping on it could
      // lose a job this worker still holds.
      if (!lost) return fail(std::move(lost.error()));
      return *lost ? ClaimCheck::Lost : ClaimCheck::Held;
    }();
    if (claim && *claim == ClaimCheck::Lost) return drop(dispatched, waited);
    // Asked only once the claim is known to be held, because Cancel makes the runner hand in an
    // outcome under that claim.
    if (claim && asked_to_cancel(dispatched)) return StartVerdict::Cancel;
    if (claim) {
      if (failures > 0) {
        log_info(kStartLogTarget, "starting job " + job.id + ": its execution claim was confirmed after " +
                                      std::to_string(failures + 1) + " tries");
      }
      return StartVerdict::Start;
    }
    // Cut short by the stop, or failed before it: the job goes back unstarted.
    if (stopped()) return StartVerdict::Keep;
    // Warns at failures 1, 31, 61 and so on. `waited` was taken before the loop, so the pauses are
    // not in it.
    if (++failures % kReportEvery == 1) {
      log_warn(kStartLogTarget, "job " + job.id + " waits to start: it waited " + std::to_string(waited) +
                                    " ms since dispatch and its execution claim could not be confirmed (" +
                                    std::to_string(failures) + (failures == 1 ? " try" : " tries") +
                                    "): " + claim.error().message() + "; trying again");
    }
    if (!pause(failures)) return StartVerdict::Keep;
  }
}

}  // namespace tarvon
