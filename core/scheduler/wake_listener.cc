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

}  // namespace

std::unique_ptr<WakeSource> start_wake_listener(const Storage& store, const std::optional<std::string>& /*ns*/,
                                                const std::vector<std::string>& /*queues*/) {
  // A store's own listener is not built yet: such a store gets no push source.
  if (store.capabilities().listener) return std::make_unique<NullWakeSource>();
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
