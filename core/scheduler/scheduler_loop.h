// run_scheduler_loop: what a worker thread runs until the scheduler's
// shutdown signal fires.
//
// The loop first takes its wake listener: the one installed with
// set_wake_listener, or, when none is installed and push dispatch was not
// switched off, one started for a store with a listener of its own (the
// others poll unless told otherwise). With a listener it runs in push mode, without one
// in polling mode (run_loop.h). Each wake polls through poll_due_jobs and
// runs the maintenance callback.
//
// The loop holds one sender count on the dispatch channel (the caller adds
// it) and drops it when it returns, so the channel closes once every sender
// is gone.
#pragma once

#include <functional>
#include <memory>

#include "core/scheduler/loop_signals.h"
#include "core/scheduler/poll_context.h"

namespace tarvon {

using StartListener = std::function<std::unique_ptr<WakeSource>()>;

// The listener the loop runs with, or null for polling mode.
std::unique_ptr<WakeSource> take_wake_listener(SchedulerState& state, bool store_has_listener,
                                               const StartListener& start_listener);

// `maintenance` runs one maintenance tick and answers whether it did work;
// `start_listener` starts the store's listener when the loop decides to.
void run_scheduler_loop(PollContext& ctx, std::shared_ptr<DispatchChannel> sender,
                        const std::function<bool()>& maintenance, const StartListener& start_listener);

}  // namespace tarvon
