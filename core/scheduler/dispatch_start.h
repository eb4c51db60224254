// StartCheck: the last look at a dispatched job before a task runner starts
// it.
//
// Dispatch stamps each job with the monotonic instant it went into the
// worker's channel (DispatchedJob::dispatched_mono_ms). A runner takes the
// job out and may then wait on (for a permit, for a free child) before it
// starts it; right before the start it asks may_start().
//
// A job that waited less than kChannelRecheckAfter (or what a test set with
// set_channel_recheck_after) starts with no store call: within a heartbeat
// period of its claim nobody can have taken this worker for dead. One that waited longer (every slot was busy for long,
// or the process was stopped and resumed) may have been handed back and be
// running under another claim by now, so it starts only once the store has
// confirmed its execution claim (owner, epoch, attempt), checked with the
// result fence its outcome would meet:
//   - confirmed: it starts;
//   - lost: it is dropped: neither run nor reported, its in-flight entry
//     ends (freeing its slot), and one INFO line names the job and why;
//   - the check failed (the store cannot be reached): the job waits and the
//     check is tried again after the outage pause (backoff.h), for as long
//     as it takes; one WARNING when it begins to wait (and every 30th try),
//     one INFO when the claim is confirmed after all. A worker cut off from
//     its store longer than the liveness window has had its jobs handed
//     back meanwhile: started blind, they would run beside their new
//     attempts.
// The worker's stop (`stop`, the run's claim deadline) ends the wait and
// gives up a check under way: the job is kept unstarted and goes back to
// pending with the other jobs no runner started.
//
// A workflow step's job whose claim is confirmed there is also asked
// whether it was asked to cancel (its run's cancellation asks every step a
// worker holds): one that was is not started (Cancel), and ends cancelled
// as a task that honoured the request at once would; a check that fails
// starts it (the run's cancellation only asked). A step that waited less
// than kChannelRecheckAfter (or what a test set) since its dispatch is not
// checked: its body starts and runs to its end, and no retry of it follows.
//
// A job without a stamp (an attached executor's: it knows its dispatch by
// the lease alone, and has no store to ask) starts at once.
//
// Thread-safe: called from any runner thread, as the store port and the
// scheduler state are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/base/call_deadline.h"
#include "core/base/clock.h"
#include "core/records/attempt.h"
#include "core/records/task_outcome.h"
#include "core/scheduler/result_store.h"
#include "core/scheduler/scheduler_state.h"

namespace tarvon {

// A heartbeat period.
inline constexpr std::chrono::milliseconds kChannelRecheckAfter{5000};

// How long a dispatched job may wait before its claim is checked again at
// its start: kChannelRecheckAfter unless a test set another (a test of a
// stalled worker need not stall it for long). Process-wide; read at every
// start.
void set_channel_recheck_after(std::chrono::milliseconds wait);

enum class StartVerdict : uint8_t {
  Start,   // start the job (the runner still looks at its own stop after)
  Drop,    // its claim is lost: it was dropped
  Keep,    // the worker stopped first: keep it unstarted, to go back to pending
  Cancel,  // a workflow step asked to cancel (its run was cancelled): not
           // started; the runner hands in cancelled_unstarted(job) as its outcome
};

// The outcome of a job not started because it was asked to cancel.
TaskCancelled cancelled_unstarted(const DispatchedJob& dispatched);

class StartCheck {
 public:
  // `clock` must be the one dispatch stamped the jobs with; `stop` (none:
  // unbounded) is the instant the worker's stop set.
  StartCheck(ResultStore& store, SchedulerState& state, Clock& clock,
             std::shared_ptr<const CallDeadline> stop = nullptr)
      : store_(store), state_(state), clock_(clock), stop_(std::move(stop)) {}

  // Blocks while the check cannot reach the store (see above).
  StartVerdict may_start(const DispatchedJob& dispatched) const;

 private:
  bool stopped() const { return stop_ != nullptr && stop_->passed(); }
  // Sleeps the outage pause after `failures` failed checks, or until the
  // stop; false at the stop.
  bool pause(uint32_t failures) const;
  StartVerdict drop(const DispatchedJob& dispatched, int64_t waited) const;
  // A workflow step's job asked to cancel (logged); false for any other job
  // and when the store could not tell.
  bool asked_to_cancel(const DispatchedJob& dispatched) const;

  ResultStore& store_;
  SchedulerState& state_;
  Clock& clock_;
  std::shared_ptr<const CallDeadline> stop_;
};

}  // namespace tarvon
