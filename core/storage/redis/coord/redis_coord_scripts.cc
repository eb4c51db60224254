/*
 * Ties each coordination call struct to its Lua script: script() picks the script, and pack() lays
 * out the struct's fields as that script's keys and arguments. RedisStorage fills the structs with
 * full key names, so nothing here adds a prefix.
 */
#include "core/storage/redis/coord/redis_coord_scripts.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile lock_acquire, lock_extend, lock_release, lock_expire, token_bucket, setting_cas;
}  // namespace redis_lua

const StoreScript& LockAcquireCall::script() {
  return store_script<redis_lua::lock_acquire>();
}

void LockAcquireCall::pack(ScriptArgs& out) const {
  out.key("lock", lock);
  out.key("locks_all", locks_all);
  out.arg("owner", owner);
  out.arg("ttl_ms", ttl_ms);
  out.arg("name", name);
}

const StoreScript& LockExtendCall::script() {
  return store_script<redis_lua::lock_extend>();
}

// Takes no locks_all, unlike acquire and release: extending a stored lock leaves the set of lock
// names as it is.
void LockExtendCall::pack(ScriptArgs& out) const {
  out.key("lock", lock);
  out.arg("owner", owner);
  out.arg("ttl_ms", ttl_ms);
}

const StoreScript& LockReleaseCall::script() {
  return store_script<redis_lua::lock_release>();
}

void LockReleaseCall::pack(ScriptArgs& out) const {
  out.key("lock", lock);
  out.key("locks_all", locks_all);
  out.arg("owner", owner);
  out.arg("name", name);
}

const StoreScript& LockExpireCall::script() {
  return store_script<redis_lua::lock_expire>();
}

// The two lists run in parallel: reap_expired_locks builds locks[i] from names[i], so both must
// keep the same order and length.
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
  // An absent expected value and an expected empty string both send "" below; only this flag, "0"
  // against "1", tells them apart.
  out.arg("has_expected", expected ? "1" : "0");
  out.arg("expected", expected.value_or(""));
  out.arg("value", value);
}

}  // namespace tarvon
