// The values of the coordination services that every store shares (the
// stored rows, LockInfo and WorkerRecord, and the WorkerRegistration a worker
// sends are records: core/records/registry.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/records/registry.h"

namespace tarvon {

// A worker is dead once its last heartbeat is older than this.
inline constexpr int64_t kWorkerDeadAfterMs = 30000;

// A registered worker and its last heartbeat as stored: a value stamped
// with the clock of the worker that beat, compared only with earlier
// values of the same worker (INT64_MIN: none readable).
struct WorkerBeat {
  std::string worker_id;
  int64_t last_heartbeat = 0;

  bool operator==(const WorkerBeat&) const = default;
};

}  // namespace tarvon
