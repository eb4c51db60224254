// watch_predecessor: whether the earlier process under a worker id is gone,
// as a run that starts under that id decides it before its first claim.
//
// A worker restarted under its own id (a supervisor that brings "worker-1"
// back as "worker-1") finds the claims of the process before it under that
// id. The other workers never take them over: the new process beats under
// the id, so to them its owner is live. The new run must hand them back
// itself, and only when that process is gone: two live processes may share
// an id, and the claims of a live one are running.
//
// The registry entry of the id in the run's namespace tells which (the same
// id in another namespace is another worker, whose beats say nothing of
// this one's predecessor). No entry, or a heartbeat older
// than the liveness window on the store's clock: gone at once. Otherwise
// the run, which has not registered or beaten yet, watches the stored
// heartbeat for two heartbeat periods and a half on its own monotonic
// clock: any change is another live process's beat (a live twin); a value
// that stands still, or an entry that leaves the registry, means the
// process is gone. A look that fails leaves the watch going; a watch none
// of whose looks succeeded answers "live" (nothing is handed back, and the
// maintenance judges the id as any other).
//
// Blocks the calling thread for up to the watch; call it without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/storage/storage.h"

namespace tarvon {

enum class Predecessor : uint8_t {
  Gone,  // hand its claims back
  Live,  // a live twin under the same id: leave its claims alone
};

// `stopped` ends the watch early (answering Live) when the run is asked to
// stop before it began.
Predecessor watch_predecessor(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns,
                              Clock& clock, int64_t window_ms, const std::function<bool()>& stopped);

}  // namespace tarvon
