#include "core/scheduler/wake_listener.h"

#include <utility>

#include "core/base/notify.h"
#include "core/storage/storage.h"
#include "core/storage/wake.h"

namespace tarvon {
namespace {

// What the listener keeps alive: the front that owns the signal and the
// hints, and the store's change watch that pokes them (stopped first).
struct ListenerHold {
  Storage front;
  std::unique_ptr<ChangeWatch> watch;
};

// Wakes in flight between a store's listener thread and the loop; a burst
// beyond it is dropped (the items queued already make the loop poll).
constexpr size_t kWakeBacklog = 4096;

// A channel source that owns the store's subscription feeding it: the
// subscription is stopped before the channel goes. The subscription
// notifies `sent` after each wake it queues, so the loop sleeps until one
// comes.
class SubscribedWakeSource final : public WakeSource {
 public:
  SubscribedWakeSource(std::shared_ptr<ChannelWakeSource::Channel> channel, std::shared_ptr<Notify> sent)
      : channel_(channel), source_(std::move(channel), system_clock(), std::move(sent)) {}
  ~SubscribedWakeSource() override { subscription_.reset(); }
  std::optional<WakeDelivery> wait_for(std::chrono::milliseconds timeout) override { return source_.wait_for(timeout); }
  bool watch(std::weak_ptr<Notify> watcher) override { return source_.watch(std::move(watcher)); }
  void hold(std::unique_ptr<ChangeWatch> subscription) { subscription_ = std::move(subscription); }

 private:
  std::shared_ptr<ChannelWakeSource::Channel> channel_;
  ChannelWakeSource source_;
  std::unique_ptr<ChangeWatch> subscription_;
};

// A store that announces wake-ups itself: its subscription feeds a channel
// source; without queues (or a subscription) the loop gets none.
std::unique_ptr<WakeSource> start_store_listener(const Storage& store, const std::optional<std::string>& ns,
                                                 const std::vector<std::string>& queues) {
  if (queues.empty()) return std::make_unique<NullWakeSource>();
  auto channel = std::make_shared<ChannelWakeSource::Channel>(kWakeBacklog);
  auto sent = std::make_shared<Notify>();
  auto source = std::make_unique<SubscribedWakeSource>(channel, sent);
  auto subscription = store.subscribe_wakes(ns, queues, [channel, sent](std::optional<int64_t> at) {
    (void)channel->try_send(std::move(at));
    sent->notify();
  });
  if (!subscription) return std::make_unique<NullWakeSource>();
  source->hold(std::move(subscription));
  return source;
}

}  // namespace

std::unique_ptr<WakeSource> start_wake_listener(const Storage& store, const std::optional<std::string>& ns,
                                                const std::vector<std::string>& queues) {
  if (store.capabilities().listener) return start_store_listener(store, ns, queues);
  auto held = std::make_shared<ListenerHold>(ListenerHold{store.clone(), nullptr});
  held->front.push_listener_active().store(true);
  WakeHint& hint = held->front.wake_hint();
  Notify& signal = held->front.dispatch_notify();
  // Another process's commit carries no hint: the watch turns it into a
  // due-now one, so the loop claims at once what that process enqueued.
  held->watch = held->front.watch_changes([&hint, &signal] {
    hint.set_due_now();
    signal.notify();
  });
  auto take = [&hint]() -> std::pair<std::vector<int64_t>, bool> {
    WakeHint::Pending pending = hint.take();
    return {std::move(pending.due_times), pending.due_now};
  };
  return std::make_unique<HintsWakeSource>(signal, std::move(take), held);
}

}  // namespace tarvon
