/*
 * Turns each worker-registry call into the KEYS and ARGV of its Lua script: script() picks the
 * script and pack() writes the call's fields. Scripts read arguments by position, so the order of
 * the writes here must change together with the script. RedisStorage fills a call and hands it to
 * eval_call.
 */
#include "core/storage/redis/coord/redis_worker_scripts.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile worker_heartbeat, worker_status, worker_reap, worker_deregister_own, worker_take, worker_beat_own,
    worker_drain_own;
}  // namespace redis_lua

const StoreScript& WorkerHeartbeatCall::script() {
  return store_script<redis_lua::worker_heartbeat>();
}

void WorkerHeartbeatCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  // No health goes out as the empty text, which keeps the argument count fixed; the script cannot
  // tell it from a health that is itself empty.
  out.arg("resource_health", resource_health.value_or(""));
}

namespace {

// Shared by the four own-entry scripts, so token precedes identity in each.
void pack_process(ScriptArgs& out, const StoredProcess& process) {
  out.arg("token", process.token);
  out.arg("identity", process.identity);
}

}  // namespace

const StoreScript& WorkerStatusCall::script() { return store_script<redis_lua::worker_status>(); }

void WorkerStatusCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("status", draining ? "draining" : "active");
}

const StoreScript& WorkerDeregisterOwnCall::script() {
  return store_script<redis_lua::worker_deregister_own>();
}

void WorkerDeregisterOwnCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.key("registry", registry);
  out.arg("member", member);
  pack_process(out, process);
}

const StoreScript& WorkerDrainOwnCall::script() { return store_script<redis_lua::worker_drain_own>(); }

void WorkerDrainOwnCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  pack_process(out, process);
}

const StoreScript& WorkerReapCall::script() {
  return store_script<redis_lua::worker_reap>();
}

void WorkerReapCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.key("registry", registry);
  out.arg("member", member);
  // One past the judged heartbeat: a beat judged at 1000 gives 1001, and a worker that has since
  // reached 1001 is kept.
  out.arg("bound", bound);
}

const StoreScript& WorkerTakeCall::script() {
  return store_script<redis_lua::worker_take>();
}

void WorkerTakeCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.key("registry", registry);
  out.arg("member", member);
  pack_process(out, process);
  out.arg("seen", seen);
  // Counts pairs, not texts, and so marks where the bare names begin: two written pairs and one
  // absent name give 2 here and five texts below, the fifth being the name.
  out.arg("set_count", static_cast<int64_t>(written.size()));
  std::vector<std::string> fields;
  fields.reserve(2 * written.size() + absent.size());
  for (const auto& [field, value] : written) {
    fields.push_back(field);
    fields.push_back(value);
  }
  fields.insert(fields.end(), absent.begin(), absent.end());
  out.list("fields...", fields);
}

const StoreScript& WorkerBeatOwnCall::script() {
  return store_script<redis_lua::worker_beat_own>();
}

void WorkerBeatOwnCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  pack_process(out, process);
  out.arg("resource_health", resource_health.value_or(""));
}

}  // namespace tarvon
