// start_wake_listener: the wake listener of a push-mode run loop for the
// worker's store.
//
// For a store without a listener of its own (SQLite) it marks the storage
// front as having an in-process listener (so completions start announcing
// dependents that became ready) and listens to the front's wake signal and
// hint list, which every enqueue of this process feeds: due-now enqueues
// poll at once, later ones become wake times. The source keeps a handle on
// the front, so the signal it waits on lives as long as the source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/loop_signals.h"

namespace tarvon {

class Storage;

std::unique_ptr<WakeSource> start_wake_listener(const Storage& store, const std::optional<std::string>& ns,
                                                const std::vector<std::string>& queues);

}  // namespace tarvon
