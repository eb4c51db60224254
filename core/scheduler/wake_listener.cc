#include "core/scheduler/wake_listener.h"

#include <utility>

#include "core/base/notify.h"
#include "core/storage/storage.h"
#include "core/storage/wake.h"

namespace tarvon {

std::unique_ptr<WakeSource> start_wake_listener(const Storage& store, const std::optional<std::string>& /*ns*/,
                                                const std::vector<std::string>& /*queues*/) {
  // A store's own listener is not built yet: such a store gets no push source.
  if (store.capabilities().listener) return std::make_unique<NullWakeSource>();
  auto held = std::make_shared<const Storage>(store.clone());
  held->push_listener_active().store(true);
  WakeHint& hint = held->wake_hint();
  auto take = [&hint]() -> std::pair<std::vector<int64_t>, bool> {
    WakeHint::Pending pending = hint.take();
    return {std::move(pending.due_times), pending.due_now};
  };
  return std::make_unique<HintsWakeSource>(held->dispatch_notify(), std::move(take), held);
}

}  // namespace tarvon
