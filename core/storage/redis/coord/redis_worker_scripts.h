// The Lua scripts of the worker registry on Redis, one packer each: the
// heartbeat (worker_heartbeat.lua), a run's own heartbeat
// (worker_beat_own.lua), the take of an entry (worker_take.lua), a status
// change or drain request (worker_status.lua), a stopping process's own
// "draining" mark (worker_drain_own.lua), the removal of its own entry
// (worker_deregister_own.lua) and the removal of a worker judged dead
// (worker_reap.lua). The stamps and the heartbeat are the server's clock,
// over decimal.lua.
//
// A script that tests whether an entry is a run's own compares the run's
// token and identity with the hash's (WorkerProcess; '' for none): an
// entry without a token (an older build's) is no run's own. Each script's
// KEYS and ARGV are named in its file's header, in the order its packer
// writes them (script_args.h); a caller fills a packer by field name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

struct WorkerHeartbeatCall {
  [[no_unique_address]] NamedFields<WorkerHeartbeatCall> by_name = {};
  static const StoreScript& script();
  std::string worker;
  std::optional<std::string> resource_health;
  void pack(ScriptArgs& out) const;
};

// What makes an entry a run's own, as a worker's hash stores it ('' for a
// value it has none of), packed as the two arguments token, identity.
struct StoredProcess {
  std::string token, identity;
};

struct WorkerStatusCall {
  [[no_unique_address]] NamedFields<WorkerStatusCall> by_name = {};
  static const StoreScript& script();
  std::string worker;
  bool draining = false;
  void pack(ScriptArgs& out) const;
};

// worker_deregister_own.lua: the entry deleted only while it records this
// process.
struct WorkerDeregisterOwnCall {
  [[no_unique_address]] NamedFields<WorkerDeregisterOwnCall> by_name = {};
  static const StoreScript& script();
  std::string worker, registry;
  // The worker's entry in the registry set (worker_member).
  std::string member;
  StoredProcess process;
  void pack(ScriptArgs& out) const;
};

// worker_drain_own.lua: the status "draining" set only while the entry
// records this process.
struct WorkerDrainOwnCall {
  [[no_unique_address]] NamedFields<WorkerDrainOwnCall> by_name = {};
  static const StoreScript& script();
  std::string worker;
  StoredProcess process;
  void pack(ScriptArgs& out) const;
};

// worker_take.lua: the registration written only while no other live
// process holds the entry.
struct WorkerTakeCall {
  [[no_unique_address]] NamedFields<WorkerTakeCall> by_name = {};
  static const StoreScript& script();
  std::string worker, registry;
  // The worker's entry in the registry set (worker_member).
  std::string member;
  // The registration's process.
  StoredProcess process;
  // The heartbeat seen standing still ("" for none).
  std::string seen;
  // The (field, value) pairs written, then the names of the fields the
  // registration does not carry.
  std::vector<std::pair<std::string, std::string>> written;
  std::vector<std::string> absent;
  void pack(ScriptArgs& out) const;
};

// worker_beat_own.lua: the heartbeat written only while the entry records
// this process.
struct WorkerBeatOwnCall {
  [[no_unique_address]] NamedFields<WorkerBeatOwnCall> by_name = {};
  static const StoreScript& script();
  std::string worker;
  StoredProcess process;
  std::optional<std::string> resource_health;
  void pack(ScriptArgs& out) const;
};

struct WorkerReapCall {
  [[no_unique_address]] NamedFields<WorkerReapCall> by_name = {};
  static const StoreScript& script();
  std::string worker, registry;
  // The worker's entry in the registry set (worker_member).
  std::string member;
  int64_t bound = 0;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
