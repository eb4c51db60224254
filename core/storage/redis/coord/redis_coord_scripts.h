// The Lua scripts of the coordination state on Redis, one packer each: the
// named locks (lock_acquire.lua, lock_extend.lua, lock_release.lua,
// lock_expire.lua, over decimal.lua: every lock instant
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
  [[no_unique_address]] NamedFields<LockAcquireCall> by_name = {};
  static const StoreScript& script();
  std::string lock, locks_all;
  std::string owner;
  int64_t ttl_ms = 0;
  std::string name;
  void pack(ScriptArgs& out) const;
};

struct LockExtendCall {
  [[no_unique_address]] NamedFields<LockExtendCall> by_name = {};
  static const StoreScript& script();
  std::string lock;
  std::string owner;
  int64_t ttl_ms = 0;
  void pack(ScriptArgs& out) const;
};

struct LockReleaseCall {
  [[no_unique_address]] NamedFields<LockReleaseCall> by_name = {};
  static const StoreScript& script();
  std::string lock, locks_all;
  std::string owner, name;
  void pack(ScriptArgs& out) const;
};

// locks: the keys of `names`, in order.
struct LockExpireCall {
  [[no_unique_address]] NamedFields<LockExpireCall> by_name = {};
  static const StoreScript& script();
  std::string locks_all;
  std::vector<std::string> locks;
  std::vector<std::string> names;
  void pack(ScriptArgs& out) const;
};

struct TokenBucketCall {
  [[no_unique_address]] NamedFields<TokenBucketCall> by_name = {};
  static const StoreScript& script();
  std::string bucket;
  int64_t now = 0;
  std::string max_tokens, refill_rate;
  std::string key;
  int64_t count = 0;
  void pack(ScriptArgs& out) const;
};

struct SettingCasCall {
  [[no_unique_address]] NamedFields<SettingCasCall> by_name = {};
  static const StoreScript& script();
  std::string settings;
  std::string key;
  std::optional<std::string> expected;
  std::string value;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
