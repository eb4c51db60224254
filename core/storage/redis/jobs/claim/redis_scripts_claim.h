// The Lua scripts of the claim on Redis that run outside the claim's
// transactions, one packer each: the claim of due jobs of one scope, the
// claim of one deferred job, and a claimed job put back to pending. (The
// scripts the claim's transactions run are in redis_exec_claim_scripts.h.)
//
// Each script's text is in the .lua file of the same name in this folder,
// its KEYS and ARGV listed by name in the file's header in the order
// pack() writes them (store_script.h, script_args.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

// claim/claim_due.lua: the claim of one scope (a namespace and a queue).
// epochs: one per claim it may write (none without an owner).
struct ClaimDueCall {
  [[no_unique_address]] NamedFields<ClaimDueCall> by_name = {};
  static const StoreScript& script();
  std::string pending, running;
  std::string job_prefix, debounce_prefix;
  int64_t now = 0;
  std::optional<std::string> ns;
  int64_t budget = 0, scan = 0;
  bool lifo = false;
  std::optional<std::string> owner;
  std::string claim_prefix, claims_by_time;
  int64_t promote_cap = 0, expire_cap = 0;
  std::string prefix, queue;
  std::vector<std::string> excluded, epochs;
  void pack(ScriptArgs& out) const;
};

// claim/job_claim.lua: one deferred job claimed by its new document.
struct JobClaimCall {
  [[no_unique_address]] NamedFields<JobClaimCall> by_name = {};
  static const StoreScript& script();
  std::string job, pending, running, ready;
  std::optional<std::string> debounce;
  std::string id, new_document;
  std::optional<std::string> owner;
  std::string exec_claim, claims_by_time;
  int64_t now = 0;
  std::string epoch;
  void pack(ScriptArgs& out) const;
};

// claim/put_back_claimed.lua: a claimed job back to pending with its claim
// released, only while the attempt (owner, attempt, epoch) holds it and its
// document is still read_document; `scope` is the caller's namespace.
struct PutBackClaimedCall {
  [[no_unique_address]] NamedFields<PutBackClaimedCall> by_name = {};
  static const StoreScript& script();
  std::string job, exec_claim;
  std::string id, read_document;
  std::string owner;
  int32_t attempt = 0;
  std::optional<int64_t> epoch;
  std::optional<std::string> scope;
  std::string prefix;
  int64_t now = 0;
  // A workflow step's run hash, the put-back made only while its state is
  // still `run_state`; empty: no such check.
  std::string run;
  std::string run_state;
  PendingPlace place;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
