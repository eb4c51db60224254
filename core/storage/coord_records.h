// The values of the coordination services that every store shares (the
// stored rows, LockInfo and WorkerRecord, and the WorkerRegistration a worker
// sends are records: core/records/registry.h).
#pragma once

#include <cstdint>

#include "core/records/registry.h"

namespace tarvon {

// A worker is dead once its last heartbeat is older than this.
inline constexpr int64_t kWorkerDeadAfterMs = 30000;

}  // namespace tarvon
