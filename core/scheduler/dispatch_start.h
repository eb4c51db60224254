// StartCheck: the last look at a dispatched job before a task runner starts
// it.
//
// Dispatch stamps each job with the monotonic instant it went into the
// worker's channel (DispatchedJob::dispatched_mono_ms). A runner takes the
// job out and may then wait on (for a permit, for a free child) before it
// starts it; right before the start it asks may_start().
//
// A job that waited less than channel_recheck_after() starts with no store
// call: within a heartbeat period of its claim nobody can have taken this
// worker for dead. One that waited longer (every slot was busy for long,
// or the process was stopped and resumed) may have been handed back and be
// running under another claim by now, so its execution claim (owner,
// epoch, attempt) is checked in the store with the result fence its
// outcome would meet. A lost claim drops the job: it is neither run nor
// reported, its in-flight entry ends (freeing its slot), and one INFO line
// names the job and why. A check that fails starts the job all the same:
// its outcome still meets the fence, and a job dropped while its claim may
// hold would stay running under a live worker with nothing running it.
//
// A job without a stamp (an attached executor's: it knows its dispatch by
// the lease alone, and has no store to ask) starts at once.
//
// Thread-safe: called from any runner thread, as the store port and the
// scheduler state are.
#pragma once

#include <chrono>

#include "core/base/clock.h"
#include "core/records/attempt.h"
#include "core/scheduler/result_store.h"
#include "core/scheduler/scheduler_state.h"

namespace tarvon {

// A heartbeat period.
inline constexpr std::chrono::milliseconds kChannelRecheckAfter{5000};

// How long a dispatched job may wait before its claim is checked again at
// its start: kChannelRecheckAfter unless a test set another (a test of a
// stalled worker need not stall it for long). Process-wide; read at every
// start.
std::chrono::milliseconds channel_recheck_after();
void set_channel_recheck_after(std::chrono::milliseconds wait);

class StartCheck {
 public:
  // `clock` must be the one dispatch stamped the jobs with.
  StartCheck(ResultStore& store, SchedulerState& state, Clock& clock) : store_(store), state_(state), clock_(clock) {}

  // True: start the job. False: its claim is lost and it was dropped.
  bool may_start(const DispatchedJob& dispatched) const;

 private:
  ResultStore& store_;
  SchedulerState& state_;
  Clock& clock_;
};

}  // namespace tarvon
