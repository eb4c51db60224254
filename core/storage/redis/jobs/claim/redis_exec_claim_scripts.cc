/*
 * Binds each claim operation to its Lua script and lays out the call's fields as that script's
 * keys and arguments. The order of the lines in a pack() is part of the contract with the Lua
 * text, so moving one needs the same change there.
 */
#include "core/storage/redis/jobs/claim/redis_exec_claim_scripts.h"

#include "core/base/text_forms.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile exec_claims, exec_reclaim, exec_settle, exec_purge, exec_fence;
}  // namespace redis_lua

const StoreScript& ExecClaimsCall::script() {
  return store_script<redis_lua::exec_claims>();
}

void ExecClaimsCall::pack(ScriptArgs& out) const {
  out.key("claims_by_time", claims_by_time);
  out.arg("claim_prefix", claim_prefix);
  out.arg("owner", owner);
  out.arg("now", now);
  // A flat run of id, epoch, id, epoch: two jobs give four entries. Its length varies, so it goes
  // last.
  out.list("ids...", ids);
}

const StoreScript& ExecReclaimCall::script() { return store_script<redis_lua::exec_reclaim>(); }

void ExecReclaimCall::pack(ScriptArgs& out) const {
  out.key("exec_claim", exec_claim);
  out.key("claims_by_time", claims_by_time);
  out.arg("id", id);
  out.arg("old_owner", old_owner);
  out.arg("new_owner", new_owner);
  out.arg("now", now);
  // Drawn by the caller, so reclaim_execution can recognise its own hand-over when the reply is
  // lost.
  out.arg("epoch", epoch);
}

const StoreScript& ExecSettleCall::script() { return store_script<redis_lua::exec_settle>(); }

void ExecSettleCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("exec_claim", exec_claim);
  out.key("claim_settle", claim_settle);
  out.arg("ns", ns.value_or(""));
  out.arg("epoch", epoch);
  out.arg("now", now);
  // A missing namespace and an empty one both go out as "" above; this flag tells them apart.
  out.flag("ns_given", ns.has_value());
}

const StoreScript& ExecPurgeCall::script() { return store_script<redis_lua::exec_purge>(); }

void ExecPurgeCall::pack(ScriptArgs& out) const {
  out.key("claims_by_time", claims_by_time);
  out.key("running", running);
  out.arg("claim_prefix", claim_prefix);
  out.arg("settle_prefix", settle_prefix);
  out.arg("cutoff", cutoff);
  out.arg("now", now);
  out.list("ids...", ids);
}

const StoreScript& ExecFenceCall::script() { return store_script<redis_lua::exec_fence>(); }

void ExecFenceCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("exec_claim", exec_claim);
  out.arg("owner", owner);
  out.arg("attempt", int64_t{attempt});
  out.arg("want_status", want_status);
  out.arg("ns", ns.value_or(""));
  // No epoch goes out as empty text, so an epoch of 0, sent as "0", stays distinct from none.
  out.arg("epoch", epoch ? format_i64_decimal(*epoch) : std::string());
  out.flag("ns_given", ns.has_value());
}

}  // namespace tarvon
