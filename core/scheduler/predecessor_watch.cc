#include "core/scheduler/predecessor_watch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr const char* kWatchTarget = "tarvon_core::scheduler::maintenance";
// The longest sleep between two checks of `stopped`.
constexpr int64_t kStopCheckMs = 100;

struct Look {
  bool ok = false;
  std::optional<WorkerBeat> entry;
};

Look look(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns) {
  auto beats = store.list_worker_beats();
  if (!beats) {
    log_warn(kWatchTarget, "reading the registry entry of " + worker_id + " failed: " + beats.error().message());
    return {};
  }
  Look out{true, std::nullopt};
  for (WorkerBeat& b : *beats) {
    if (b.worker_id == worker_id && b.ns == ns) out.entry = std::move(b);
  }
  return out;
}

}  // namespace

Predecessor watch_predecessor(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns,
                              Clock& clock, int64_t window_ms, const std::function<bool()>& stopped) {
  const int64_t started = clock.monotonic_ms();
  const int64_t period = std::max<int64_t>(heartbeat_interval_ms(window_ms), 1);
  const int64_t watch_until = sat_add(started, period * 5 / 2);
  // The heartbeat first seen, once a look succeeded.
  std::optional<int64_t> first;
  for (;;) {
    const Look now = look(store, worker_id, ns);
    if (now.ok) {
      if (!now.entry) return Predecessor::Gone;
      if (!first) {
        if (now.entry->age_ms >= window_ms) return Predecessor::Gone;
        first = now.entry->last_heartbeat;
      } else if (now.entry->last_heartbeat != *first) {
        return Predecessor::Live;
      }
    }
    const int64_t mono = clock.monotonic_ms();
    if (mono >= watch_until) return first ? Predecessor::Gone : Predecessor::Live;
    if (stopped && stopped()) return Predecessor::Live;
    // Several looks a period, so that a twin's beat is seen within the watch.
    const int64_t pause = std::min({period / 4 + 1, kStopCheckMs, watch_until - mono});
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

}  // namespace tarvon
