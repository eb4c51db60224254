// A worker run's entry in the store's worker registry: what it registers,
// and the dead-worker reaper its heartbeats run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/storage/coord_records.h"

namespace tarvon {
class LivenessJudge;
class Storage;
}

namespace tarvon::py {

struct RegistrationFields {
  std::string worker_id;
  std::vector<std::string> queues;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> pool;
  std::optional<std::string> fingerprint;
  std::optional<std::string> ns;
  int32_t threads = 1;
  // The version of the Python package that runs the worker.
  std::optional<std::string> sdk_version;
};

// The entry (the store adds the status, start time and heartbeat): queues
// joined with ",", this process (this_worker_process) read once, a new run
// token (new_run_token), sdk "python" at the package's version. Every
// later write of the run uses these values: a host renamed meanwhile keeps
// the run's entry its own.
WorkerRegistration build_registration(const RegistrationFields& fields);

// A new random token for one run_worker call of this process: what makes
// a registry entry that run's own (WorkerProcess).
std::string new_run_token();
// Whether `token` is one that this process made (a forked child's tokens
// are its own, not its parent's).
bool run_token_of_this_process(const std::optional<std::string>& token);

// The operating system's node name, invalid UTF-8 replaced by U+FFFD; or
// the name a test set in its place.
std::optional<std::string> host_name();
// Only tests: the name host_name() answers from now on, as for a process
// of another host (none: the node name again).
void set_host_name_override(std::optional<std::string> name);

// This process as its registry entry records it: host_name(), its pid and
// its identity (core/base/process_identity.h).
WorkerProcess this_worker_process();

// Lets `judge` take in the whole registry, then holds the reaper election
// through the lock "tarvon:reaper" (held 15 s); the elected worker deletes
// the entries whose heartbeat the judge saw unchanged for the liveness
// window (each only while its heartbeat is still the one judged) and gets
// their ids. The caller, `owner` of namespace `ns`, is never deleted (the
// same id in another namespace is another worker, judged as any other).
// Never fails: failures are logged and give no ids.
std::vector<std::string> reap_stale_workers(const Storage& store, const std::string& owner,
                                            const std::optional<std::string>& ns, LivenessJudge& judge);

}  // namespace tarvon::py
