// start_wake_listener: the wake listener of a push-mode run loop for the
// worker's store.
//
// On SQLite it marks the store as having an in-process listener (so its
// completions start announcing dependents that became ready) and listens
// to the store's own wake signal and hint list, which every enqueue of this
// process feeds: due-now enqueues poll at once, later ones become wake
// times. Beside them a change watch on the database file (see
// sqlite_change_watch.h) turns a commit made by another process into a
// due-now hint, so a job enqueued elsewhere is claimed at once; where the
// watch cannot start, polling finds such jobs. The source keeps a handle on
// the store and the watch, so the signal it waits on lives as long as the
// source.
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
