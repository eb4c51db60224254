// The values of the coordination services that every store shares: what a
// worker registers (the stored rows, LockInfo and WorkerRecord, are records:
// core/records/registry.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/registry.h"

namespace tarvon {

// What a starting worker registers. The texts are the worker runtime's own
// (queue lists, tags, resources as it encodes them); the store keeps them
// as given.
struct WorkerRegistration {
  std::string worker_id;
  std::string queues;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;  // `namespace`

  bool operator==(const WorkerRegistration&) const = default;
};

// A worker is dead once its last heartbeat is older than this.
inline constexpr int64_t kWorkerDeadAfterMs = 30000;

}  // namespace tarvon
