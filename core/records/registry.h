// The rows of the coordination services every store shares: the holder of
// a named lock and the worker registry (with what a worker registers). The
// SQL stores keep them in distributed_locks and workers, column for field
// (the descriptions below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/record_fields.h"

namespace tarvon {

// A named lock's row as stored, whether or not it has expired.
struct LockInfo {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;
  int64_t expires_at = 0;

  bool operator==(const LockInfo&) const = default;
};

inline constexpr RecordField<LockInfo> lock_info_fields[] = {
    {"lock_name", &LockInfo::lock_name},
    {"owner_id", &LockInfo::owner_id},
    {"acquired_at", &LockInfo::acquired_at},
    {"expires_at", &LockInfo::expires_at},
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
  // What names the process exactly beside its host and pid
  // (core/base/process_identity.h); none where it cannot be told, and in
  // an entry an older build wrote.
  std::optional<std::string> process_identity;
  // A random value of the one run_worker call that wrote the entry: what
  // makes the entry that run's own. None in an entry an older build wrote,
  // which no run owns.
  std::optional<std::string> run_token;

  bool operator==(const WorkerRegistration&) const = default;
};

// The run a registry entry records: its process's host (none when
// unknown), process id and identity, and the run's token. An entry is a
// run's own while it carries that run's token, never by equal process
// fields (two processes without an identity, in pid namespaces of one host
// name, show the same host and pid); and while it still carries the
// identity the run wrote (as an absent value equals only an absent one),
// since an older build that took the entry over rewrites the process but
// not the token it does not know. An entry without a token is no run's.
struct WorkerProcess {
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> identity;
  std::optional<std::string> token;

  bool operator==(const WorkerProcess&) const = default;
};

inline WorkerProcess process_of(const WorkerRegistration& r) {
  return {r.hostname, r.pid, r.process_identity, r.run_token};
}

// One row of the worker registry, all eighteen columns: the registration as
// the worker sent it and what the store keeps beside it.
struct WorkerRecord : WorkerRegistration {
  int64_t last_heartbeat = 0;
  std::string status;  // "active" or "draining"
  std::optional<int64_t> started_at;

  bool operator==(const WorkerRecord&) const = default;
};

inline constexpr RecordField<WorkerRecord> worker_record_fields[] = {
    {"worker_id", &WorkerRecord::worker_id},
    {"last_heartbeat", &WorkerRecord::last_heartbeat},
    {"queues", &WorkerRecord::queues},
    {"status", &WorkerRecord::status},
    {"tags", &WorkerRecord::tags},
    {"resources", &WorkerRecord::resources},
    {"resource_health", &WorkerRecord::resource_health},
    {"threads", &WorkerRecord::threads},
    {"started_at", &WorkerRecord::started_at},
    {"hostname", &WorkerRecord::hostname},
    {"pid", &WorkerRecord::pid},
    {"pool_type", &WorkerRecord::pool_type},
    {"sdk", &WorkerRecord::sdk},
    {"sdk_version", &WorkerRecord::sdk_version},
    {"registry_fingerprint", &WorkerRecord::registry_fingerprint},
    {"namespace", &WorkerRecord::ns},
    {"process_identity", &WorkerRecord::process_identity},
    {"run_token", &WorkerRecord::run_token},
};

}  // namespace tarvon
