#include "core/scheduler/dispatch_start.h"

#include <atomic>
#include <string>

#include "core/base/log.h"

namespace tarvon {
namespace {

// The dispatching module's: the line belongs with dispatch's other refusals.
constexpr const char* kStartLogTarget = "tarvon_core::scheduler::poller";

std::atomic<int64_t> recheck_after_ms{kChannelRecheckAfter.count()};

}  // namespace

std::chrono::milliseconds channel_recheck_after() { return std::chrono::milliseconds(recheck_after_ms.load()); }

void set_channel_recheck_after(std::chrono::milliseconds wait) { recheck_after_ms.store(wait.count()); }

bool StartCheck::may_start(const DispatchedJob& dispatched) const {
  if (!dispatched.dispatched_mono_ms) return true;
  const int64_t waited = sat_sub(clock_.monotonic_ms(), *dispatched.dispatched_mono_ms);
  if (waited < recheck_after_ms.load(std::memory_order_relaxed)) return true;
  const Job& job = dispatched.job;
  const AttemptIdentity& attempt = dispatched.attempt;
  auto lost = store_.check_result_fence(job.id, attempt.owner, attempt.attempt, attempt.epoch, state_.ns());
  if (!lost) {
    log_warn(kStartLogTarget, "starting job " + job.id + " without knowing whether its claim still holds (it waited " +
                                  std::to_string(waited) + " ms since dispatch and the check failed: " +
                                  lost.error().message() + ")");
    return true;
  }
  if (!*lost) return true;
  state_.finish_in_flight(job.id, attempt);
  log_info(kStartLogTarget, "not starting job " + job.id + " (task " + job.task_name + "): it waited " +
                                std::to_string(waited) +
                                " ms since dispatch and its execution claim is no longer this worker's; the job was "
                                "handed back meanwhile");
  return false;
}

}  // namespace tarvon
