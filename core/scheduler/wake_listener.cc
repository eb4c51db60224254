#include "core/scheduler/wake_listener.h"

#include <utility>

#include "core/storage/sqlite/sqlite_change_watch.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

// What the listener keeps alive: the store handle that owns the signal and
// the hints, and the watch that pokes them (stopped first).
struct SqliteListenerHold {
  SqliteStorage store;
  std::unique_ptr<SqliteChangeWatch> watch;
};

}  // namespace

std::unique_ptr<WakeSource> start_wake_listener(const Storage& store, const std::optional<std::string>& /*ns*/,
                                                const std::vector<std::string>& /*queues*/) {
  const SqliteStorage* sqlite = store.sqlite();
  if (sqlite == nullptr) return std::make_unique<NullWakeSource>();
  auto held = std::make_shared<SqliteListenerHold>(SqliteListenerHold{*sqlite, nullptr});
  held->store.push_listener_active().store(true);
  WakeHint& hint = held->store.wake_hint();
  Notify& signal = held->store.dispatch_notify();
  // Another process's commit carries no hint: the watch turns it into a
  // due-now one, so the loop claims at once what that process enqueued.
  held->watch = SqliteChangeWatch::start(held->store.pool().path(), [&hint, &signal] {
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
