// The Lua scripts of the execution claims on Redis, one packer each: the
// batch claim (exec_claims.lua), the hand-over to a new owner
// (exec_reclaim.lua), the settle marker's collection (exec_settle.lua), the
// purge of stale claims (exec_purge.lua) and the result fence
// (exec_fence.lua). The hand-over, the collection and the fence rest on the
// shared claim_guard.lua. Each script's KEYS and ARGV are named in its
// file's header, in the order its packer writes them (script_args.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

// ids: (id, epoch) pairs.
struct ExecClaimsCall {
  [[no_unique_address]] NamedFields<ExecClaimsCall> by_name = {};
  static const StoreScript& script();
  std::string claims_by_time;
  std::string claim_prefix, owner, now;
  std::vector<std::string> ids;
  void pack(ScriptArgs& out) const;
};

struct ExecReclaimCall {
  [[no_unique_address]] NamedFields<ExecReclaimCall> by_name = {};
  static const StoreScript& script();
  std::string exec_claim, claims_by_time;
  std::string id, old_owner, new_owner;
  int64_t now = 0, epoch = 0;
  void pack(ScriptArgs& out) const;
};

// epoch: the attempt's in lease mode, else ""; now: the instant in
// deadline mode, else "".
struct ExecSettleCall {
  [[no_unique_address]] NamedFields<ExecSettleCall> by_name = {};
  static const StoreScript& script();
  std::string job, exec_claim, claim_settle;
  std::optional<std::string> ns;
  std::string epoch, now;
  void pack(ScriptArgs& out) const;
};

struct ExecPurgeCall {
  [[no_unique_address]] NamedFields<ExecPurgeCall> by_name = {};
  static const StoreScript& script();
  std::string claims_by_time, running;
  std::string claim_prefix, settle_prefix;
  int64_t cutoff = 0, now = 0;
  std::vector<std::string> ids;
  void pack(ScriptArgs& out) const;
};

struct ExecFenceCall {
  [[no_unique_address]] NamedFields<ExecFenceCall> by_name = {};
  static const StoreScript& script();
  std::string job, exec_claim;
  std::string owner;
  int32_t attempt = 0;
  std::string want_status;
  std::optional<std::string> ns;
  std::optional<int64_t> epoch;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
