// The values of the coordination services that every store shares: the
// holder of a named lock and the rows of the worker registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvon {

// A named lock's row as stored, whether or not it has expired.
struct LockInfo {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;
  int64_t expires_at = 0;

  bool operator==(const LockInfo&) const = default;
};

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

// One row of the worker registry, all sixteen columns.
struct WorkerRecord {
  std::string worker_id;
  int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;  // "active" or "draining"
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;  // `namespace`

  bool operator==(const WorkerRecord&) const = default;
};

// A worker is dead once its last heartbeat is older than this.
inline constexpr int64_t kWorkerDeadAfterMs = 30000;

}  // namespace tarvon
