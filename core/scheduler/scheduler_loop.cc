/*
 * Joins the scheduler's state, its poll rounds and the maintenance callback to the generic push
 * and polling loops. The listener is settled once, before the first wait, and its presence alone
 * decides which loop runs. Both loops drive the same work adapter and wait on the same signals
 * object, which takes over the listener.
 */
#include "core/scheduler/scheduler_loop.h"

#include <utility>

#include "core/scheduler/poller.h"
#include "core/scheduler/run_loop.h"

namespace tarvon {
namespace {

class SchedulerLoopWork final : public LoopWork {
 public:
  SchedulerLoopWork(PollContext& ctx, DispatchChannel& sender, const std::function<bool()>& maintenance)
      : ctx_(ctx), sender_(sender), maintenance_(maintenance) {}
  bool poll_round() override { return poll_due_jobs(ctx_, sender_); }
  bool run_maintenance() override { return maintenance_ ? maintenance_() : false; }

 private:
  // References only: the context, channel and callback must outlive the loop call that uses this
  // adapter.
  PollContext& ctx_;
  DispatchChannel& sender_;
  const std::function<bool()>& maintenance_;
};

}  // namespace

std::unique_ptr<WakeSource> take_wake_listener(SchedulerState& state, bool store_has_listener,
                                               const StartListener& start_listener) {
  if (auto installed = state.take_wake_listener()) return installed;
  if (!state.push_disabled() && store_has_listener && start_listener) return start_listener();
  return nullptr;
}

void run_scheduler_loop(PollContext& ctx, std::shared_ptr<DispatchChannel> sender,
                        const std::function<bool()>& maintenance, const StartListener& start_listener) {
  SchedulerState& st = ctx.state;
  std::unique_ptr<WakeSource> listener = take_wake_listener(st, ctx.caps.listener, start_listener);
  // Recorded before the listener is moved into the signals, which leaves the local pointer null.
  const bool push = listener != nullptr;
  NotifyLoopSignals signals(st.shutdown_signal(), st.wake_signal(), std::move(listener), ctx.clock,
                            &st.loop_probe());
  SchedulerLoopWork work(ctx, *sender, maintenance);
  if (push) {
    run_push_loop(ctx.clock, st.wake_times(), signals, work);
  } else {
    run_polling_loop(st.config().poll_interval.count(), ctx.clock, signals, work);
  }
  sender->drop_sender();
}

}  // namespace tarvon
