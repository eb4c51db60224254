/*
 * Waits by alternating non-blocking looks with sleeps: wait calls look, which polls the sources
 * with a zero timeout, and sleeps on the shared watcher only when nothing was found and the
 * deadline is ahead. The constructor registers that watcher, so pokes can end a sleep from the
 * first wait on.
 */
#include "core/scheduler/loop_signals.h"

#include <algorithm>

#include "core/scheduler/random_source.h"

namespace tarvon {

using std::chrono::milliseconds;

std::optional<WakeDelivery> HintsWakeSource::wait_for(milliseconds timeout) {
  if (!signal_.wait_for(timeout)) return std::nullopt;
  auto [times, due_now] = take_();
  return delivery_from_hints(std::move(times), due_now);
}

std::optional<WakeDelivery> ChannelWakeSource::wait_for(milliseconds timeout) {
  auto first = channel_->recv_for(timeout);
  // The outer optional says whether an item came, the inner one whether it has a due time.
  if (!first) return std::nullopt;
  std::vector<std::optional<int64_t>> items{*first};
  while (auto more = channel_->try_recv()) items.push_back(*more);
  return delivery_from_channel(items, clock_.now_ms());
}

NotifyLoopSignals::NotifyLoopSignals(std::shared_ptr<Notify> shutdown, std::shared_ptr<Notify> wake,
                                     std::unique_ptr<WakeSource> listener, Clock& clock, LoopProbe* probe)
    : shutdown_(std::move(shutdown)), wake_(std::move(wake)), listener_(std::move(listener)), clock_(clock),
      probe_(probe) {
  wake_->add_watcher(any_);
  shutdown_->add_watcher(any_);
  if (probe_) probe_->nudge_signal()->add_watcher(any_);
  listener_pokes_ = listener_ && listener_->watch(any_);
}

std::optional<LoopEvent> NotifyLoopSignals::look(bool listen, WakeDelivery* delivery) {
  const int sources = listen && listener_ ? 3 : 2;
  const int start = static_cast<int>(thread_random().next_u64() % static_cast<uint64_t>(sources));
  for (int i = 0; i < sources; ++i) {
    // With three sources and start 2 the order is listener, shutdown, wake; with two, the default
    // case, which dereferences listener_, is never reached.
    switch ((start + i) % sources) {
      case 0:
        if (shutdown_->wait_for(milliseconds(0))) return LoopEvent::Shutdown;
        break;
      case 1:
        if (wake_->wait_for(milliseconds(0))) return LoopEvent::Wake;
        break;
      default:
        if (auto d = listener_->wait_for(milliseconds(0))) {
          if (delivery) *delivery = std::move(*d);
          return LoopEvent::Listener;
        }
        break;
    }
  }
  return std::nullopt;
}

LoopEvent NotifyLoopSignals::wait(int64_t deadline_mono_ms, bool listen, WakeDelivery* delivery) {
  for (;;) {
    // Looking before the deadline check lets a signal already raised win over a deadline that has
    // passed.
    if (auto event = look(listen, delivery)) return *event;
    const int64_t left = sat_sub(deadline_mono_ms, clock_.monotonic_ms());
    if (left <= 0) return LoopEvent::Timeout;
    // Whatever poked the watcher is found by the next look. Every signal
    // pokes it, so the wait lasts until the deadline unless a listener
    // that cannot poke is to be looked at.
    const bool slices = listen && listener_ && !listener_pokes_;
    if (probe_) probe_->note_sleep();
    // A poke landing between the look and this sleep stays stored in the watcher and ends the
    // sleep at once.
    any_->wait_for(milliseconds(slices ? std::min(left, kListenSliceMs) : left));
  }
}

}  // namespace tarvon
