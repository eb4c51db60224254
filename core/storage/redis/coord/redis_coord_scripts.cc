#include "core/storage/redis/coord/redis_coord_scripts.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile decimal, list_from, set_expiry, lock_acquire, lock_extend, lock_release, lock_expire, token_bucket,
    setting_cas, worker_heartbeat, worker_stamp, worker_drain, worker_status, worker_reap;
}  // namespace redis_lua

const StoreScript& LockAcquireCall::script() {
  return store_script<redis_lua::decimal, redis_lua::set_expiry, redis_lua::lock_acquire>();
}

void LockAcquireCall::pack(ScriptArgs& out) const {
  out.key("lock", lock);
  out.key("locks_all", locks_all);
  out.arg("owner", owner);
  out.arg("ttl_ms", ttl_ms);
  out.arg("name", name);
}

const StoreScript& LockExtendCall::script() {
  return store_script<redis_lua::decimal, redis_lua::set_expiry, redis_lua::lock_extend>();
}

void LockExtendCall::pack(ScriptArgs& out) const {
  out.key("lock", lock);
  out.arg("owner", owner);
  out.arg("ttl_ms", ttl_ms);
}

const StoreScript& LockReleaseCall::script() { return store_script<redis_lua::lock_release>(); }

void LockReleaseCall::pack(ScriptArgs& out) const {
  out.key("lock", lock);
  out.key("locks_all", locks_all);
  out.arg("owner", owner);
  out.arg("name", name);
}

const StoreScript& LockExpireCall::script() {
  return store_script<redis_lua::decimal, redis_lua::list_from, redis_lua::lock_expire>();
}

void LockExpireCall::pack(ScriptArgs& out) const {
  out.key("locks_all", locks_all);
  out.key_list("locks...", locks);
  out.list("names...", names);
}

const StoreScript& TokenBucketCall::script() { return store_script<redis_lua::token_bucket>(); }

void TokenBucketCall::pack(ScriptArgs& out) const {
  out.key("bucket", bucket);
  out.arg("now", now);
  out.arg("max_tokens", max_tokens);
  out.arg("refill_rate", refill_rate);
  out.arg("key", key);
  out.arg("count", count);
}

const StoreScript& SettingCasCall::script() { return store_script<redis_lua::setting_cas>(); }

void SettingCasCall::pack(ScriptArgs& out) const {
  out.key("settings", settings);
  out.arg("key", key);
  out.arg("has_expected", expected ? "1" : "0");
  out.arg("expected", expected.value_or(""));
  out.arg("value", value);
}

const StoreScript& WorkerHeartbeatCall::script() {
  return store_script<redis_lua::decimal, redis_lua::worker_heartbeat>();
}

void WorkerHeartbeatCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("resource_health", resource_health.value_or(""));
}

const StoreScript& WorkerStampCall::script() { return store_script<redis_lua::decimal, redis_lua::worker_stamp>(); }

void WorkerStampCall::pack(ScriptArgs& out) const { out.key("worker", worker); }

const StoreScript& WorkerDrainCall::script() { return store_script<redis_lua::worker_drain>(); }

void WorkerDrainCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("ns", ns);
}

const StoreScript& WorkerStatusCall::script() { return store_script<redis_lua::worker_status>(); }

void WorkerStatusCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.arg("status", draining ? "draining" : "active");
}

const StoreScript& WorkerReapCall::script() { return store_script<redis_lua::decimal, redis_lua::worker_reap>(); }

void WorkerReapCall::pack(ScriptArgs& out) const {
  out.key("worker", worker);
  out.key("workers_all", workers_all);
  out.arg("id", id);
  out.arg("bound", bound);
}

}  // namespace tarvon
