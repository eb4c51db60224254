// start_wake_listener: the wake listener of a push-mode run loop for the
// worker's store.
//
// A store that announces wake-ups itself (capabilities().listener: Redis
// publishes each job's due time on its queue's channel) is subscribed for
// the worker's namespace and queues (Store::subscribe_wakes), and the
// wake-ups feed a channel source: a job enqueued by any process is claimed
// at once. Without queues such a worker gets a source that never delivers.
//
// For a store without a listener of its own (SQLite) it marks the storage
// front as having an in-process listener (so completions start announcing
// dependents that became ready) and listens to the front's wake signal and
// hint list, which every enqueue of this process feeds: due-now enqueues
// poll at once, later ones become wake times. Beside them the store's change
// watch (Store::watch_changes) turns a commit made by another process into
// a due-now hint, so a job enqueued elsewhere is claimed at once; where the
// store keeps no watch or it cannot start, polling finds such jobs. The
// source keeps a handle on the front and the watch, so the signal it waits
// on lives as long as the source.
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
