// The values of the coordination services that every store shares (the
// stored rows, LockInfo and WorkerRecord, and the WorkerRegistration a worker
// sends are records: core/records/registry.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/records/registry.h"

namespace tarvon {

// The liveness window: a worker whose last heartbeat is older than this on
// the store's clock (and that a judge saw stand still: liveness_judge.h) is
// dead.
inline constexpr int64_t kWorkerDeadAfterMs = 30000;

// How often a running worker beats for a liveness window of `window_ms`:
// six beats a window (5 s for 30 s), so a few lost beats never make a
// live worker look dead.
inline int64_t heartbeat_interval_ms(int64_t window_ms) { return window_ms / 6; }

// What a run's own heartbeat found of its registry entry
// (own_worker_heartbeat).
struct OwnBeat {
  enum class Entry : uint8_t {
    Own,      // it records the run's process: beaten
    Missing,  // no entry: nothing written
    Other,    // it records another process (`holder`): nothing written
  };
  Entry entry = Entry::Own;
  // Own: a drain of the worker was requested.
  bool draining = false;
  // Other: the process the entry records.
  WorkerProcess holder;

  bool operator==(const OwnBeat&) const = default;
};

// A registered worker and its last heartbeat as stored, stamped by the
// store's own clock, with its age read on that same clock when the
// registry was listed. A worker is named by its id and its namespace
// together: the same id in two namespaces is two workers.
struct WorkerBeat {
  std::string worker_id;
  // INT64_MIN: none readable.
  int64_t last_heartbeat = 0;
  // The store's now minus last_heartbeat (saturating); INT64_MAX when no
  // heartbeat is readable. Negative when the store's clock went back.
  int64_t age_ms = 0;
  // The worker's namespace; none for the default one.
  std::optional<std::string> ns = std::nullopt;

  bool operator==(const WorkerBeat&) const = default;
};

// A worker's name: its namespace (none: the default one) and its id.
using WorkerName = std::pair<std::optional<std::string>, std::string>;
inline WorkerName worker_name(const WorkerBeat& beat) { return {beat.ns, beat.worker_id}; }

// The age a store reports for a heartbeat read at `store_now`.
inline int64_t heartbeat_age(int64_t store_now, int64_t last_heartbeat) {
  if (last_heartbeat == INT64_MIN) return INT64_MAX;
  if (last_heartbeat < 0 && store_now > INT64_MAX + last_heartbeat) return INT64_MAX;
  if (last_heartbeat > 0 && store_now < INT64_MIN + last_heartbeat) return INT64_MIN;
  return store_now - last_heartbeat;
}

}  // namespace tarvon
