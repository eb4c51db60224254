#include "core/storage/redis/coord/redis_worker_scripts.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile decimal, worker_heartbeat, worker_stamp, worker_status, worker_reap, worker_deregister_own,
    worker_drain_own;
}  // namespace redis_lua

const StoreScript& WorkerHeartbeatCall::script() {
  return store_script<redis_lua::decimal, redis_lua::worker_heartbeat>();
}

void WorkerHeartbeatCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("resource_health", resource_health.value_or(""));
}

const StoreScript& WorkerStampCall::script() { return store_script<redis_lua::decimal, redis_lua::worker_stamp>(); }

void WorkerStampCall::pack(ScriptArgs& out) const { out.key("worker", worker); }

const StoreScript& WorkerStatusCall::script() { return store_script<redis_lua::worker_status>(); }

void WorkerStatusCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("status", draining ? "draining" : "active");
}

const StoreScript& WorkerDeregisterOwnCall::script() { return store_script<redis_lua::worker_deregister_own>(); }

void WorkerDeregisterOwnCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.key("registry", registry);
  out.arg("member", member);
  out.arg("hostname", hostname);
  out.arg("pid", pid);
}

const StoreScript& WorkerDrainOwnCall::script() { return store_script<redis_lua::worker_drain_own>(); }

void WorkerDrainOwnCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("hostname", hostname);
  out.arg("pid", pid);
}

const StoreScript& WorkerReapCall::script() { return store_script<redis_lua::decimal, redis_lua::worker_reap>(); }

void WorkerReapCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.key("registry", registry);
  out.arg("member", member);
  out.arg("bound", bound);
}

}  // namespace tarvon
