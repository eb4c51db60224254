// The run loop's waits in production: the shutdown and wake signals of the
// scheduler and, in push mode, its wake listener.
//
// A wait looks at its sources in a random rotation (so none starves the
// others) and between looks sleeps on one watcher that the shutdown and wake
// signals and the listener poke (WakeSource::watch), so an idle loop sleeps
// until its deadline and wakes at once for whatever comes. A listener that
// cannot poke is looked at every 1 ms while listening instead, since a
// listener delivery is a job that is due now and the time until its claim is
// the enqueue-to-start latency; every source of production pokes (an idle
// worker looking every millisecond spent several per cent of a core).
//
// A LoopProbe, when given, counts the loop's sleeps, so that a test knows
// when the loop has handled all that came before a point (core/testing/loop_settled.h)
// instead of guessing it by a pause.
//
// WakeSource is the listener: the SQLite store's in-process hints
// (HintsWakeSource), a channel fed by the Redis pub/sub listener or the
// PostgreSQL wake ticker (ChannelWakeSource), or nothing (NullWakeSource,
// which never delivers). A closed channel never delivers again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/scheduler/loop_probe.h"
#include "core/scheduler/run_loop.h"
#include "core/base/channel.h"
#include "core/base/clock.h"
#include "core/base/notify.h"

namespace tarvon {

inline constexpr int64_t kListenSliceMs = 1;

class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // A delivery if one arrives within `timeout` (0: only what is there now).
  virtual std::optional<WakeDelivery> wait_for(std::chrono::milliseconds timeout) = 0;
  // Has `watcher` poked whenever a delivery may have arrived; false when the
  // source cannot, and the loop must look at it in short slices.
  virtual bool watch(std::weak_ptr<Notify> /*watcher*/) { return false; }
};

class NullWakeSource final : public WakeSource {
 public:
  std::optional<WakeDelivery> wait_for(std::chrono::milliseconds) override { return std::nullopt; }
  // Nothing ever arrives, so there is nothing to look for in short slices.
  bool watch(std::weak_ptr<Notify>) override { return true; }
};

// The store's wake signal and a function that takes the pending hints (due
// times, due-now flag) out of the store's shared hint list. `keep_alive`
// holds whatever owns the signal (a store handle) for as long as the source
// lives.
class HintsWakeSource final : public WakeSource {
 public:
  using TakeHints = std::function<std::pair<std::vector<int64_t>, bool>()>;
  HintsWakeSource(Notify& signal, TakeHints take, std::shared_ptr<const void> keep_alive = nullptr)
      : signal_(signal), take_(std::move(take)), keep_alive_(std::move(keep_alive)) {}
  std::optional<WakeDelivery> wait_for(std::chrono::milliseconds timeout) override;
  bool watch(std::weak_ptr<Notify> watcher) override {
    signal_.add_watcher(std::move(watcher));
    return true;
  }

 private:
  Notify& signal_;
  TakeHints take_;
  std::shared_ptr<const void> keep_alive_;
};

// Items: an optional due time in ms; absent means due now. After one item,
// every item already queued is taken too.
//
// `sent`, when given, is the signal the channel's feeder notifies after each
// item it queues: the source then pokes a watcher, and a loop waiting on it
// sleeps until an item comes instead of looking in 1 ms slices (on an idle
// worker a thousand wake-ups a second).
class ChannelWakeSource final : public WakeSource {
 public:
  using Channel = BoundedChannel<std::optional<int64_t>>;
  ChannelWakeSource(std::shared_ptr<Channel> channel, Clock& clock, std::shared_ptr<Notify> sent = nullptr)
      : channel_(std::move(channel)), clock_(clock), sent_(std::move(sent)) {}
  std::optional<WakeDelivery> wait_for(std::chrono::milliseconds timeout) override;
  bool watch(std::weak_ptr<Notify> watcher) override {
    if (!sent_) return false;
    sent_->add_watcher(std::move(watcher));
    return true;
  }

 private:
  std::shared_ptr<Channel> channel_;
  Clock& clock_;
  std::shared_ptr<Notify> sent_;
};

class NotifyLoopSignals final : public LoopSignals {
 public:
  // `listener` may be null (polling mode). Deadlines are read against
  // clock.monotonic_ms(). `probe`, when given, must outlive this object.
  NotifyLoopSignals(std::shared_ptr<Notify> shutdown, std::shared_ptr<Notify> wake,
                    std::unique_ptr<WakeSource> listener, Clock& clock, LoopProbe* probe = nullptr);
  LoopEvent wait(int64_t deadline_mono_ms, bool listen, WakeDelivery* delivery) override;

 private:
  // One look at each source without waiting, in a random rotation.
  std::optional<LoopEvent> look(bool listen, WakeDelivery* delivery);

  std::shared_ptr<Notify> shutdown_;
  std::shared_ptr<Notify> wake_;
  std::unique_ptr<WakeSource> listener_;
  Clock& clock_;
  LoopProbe* probe_;
  // Poked by the wake signal and by a listener that can poke.
  std::shared_ptr<Notify> any_ = std::make_shared<Notify>();
  bool listener_pokes_ = false;
};

}  // namespace tarvon
