// The Lua scripts of the coordination state on Redis, one packer each: the
// named locks (lock_acquire.lua, lock_extend.lua, lock_release.lua,
// lock_expire.lua, over set_expiry.lua and decimal.lua: every lock instant
// is the server's clock), the token buckets (token_bucket.lua) and the
// dashboard settings' compare-and-set (setting_cas.lua); the worker
// registry's are in redis_worker_scripts.h. Each script's KEYS and ARGV are
// named in its file's header, in the order its packer writes them
// (script_args.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

struct LockAcquireCall {
  static const StoreScript& script();
  std::string lock, locks_all;
  std::string owner;
  int64_t ttl_ms = 0;
  std::string name;
  void pack(ScriptArgs& out) const;
};

struct LockExtendCall {
  static const StoreScript& script();
  std::string lock;
  std::string owner;
  int64_t ttl_ms = 0;
  void pack(ScriptArgs& out) const;
};

struct LockReleaseCall {
  static const StoreScript& script();
  std::string lock, locks_all;
  std::string owner, name;
  void pack(ScriptArgs& out) const;
};

// locks: the keys of `names`, in order.
struct LockExpireCall {
  static const StoreScript& script();
  std::string locks_all;
  std::vector<std::string> locks;
  std::vector<std::string> names;
  void pack(ScriptArgs& out) const;
};

struct TokenBucketCall {
  static const StoreScript& script();
  std::string bucket;
  int64_t now = 0;
  std::string max_tokens, refill_rate;
  std::string key;
  int64_t count = 0;
  void pack(ScriptArgs& out) const;
};

struct SettingCasCall {
  static const StoreScript& script();
  std::string settings;
  std::string key;
  std::optional<std::string> expected;
  std::string value;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
