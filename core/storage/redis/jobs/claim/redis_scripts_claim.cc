/*
 * Turns the fields of three claim calls into the keys and arguments of their Lua scripts. For each
 * call, script() selects the script and pack() writes its inputs, reading the call without
 * changing it. The order of the writes is the contract with the script, so an argument added or
 * moved here has to change there too.
 */
#include "core/storage/redis/jobs/claim/redis_scripts_claim.h"

#include "core/base/text_forms.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile claim_due, job_claim, put_back_claimed;
}  // namespace redis_lua

namespace {

constexpr std::string_view kPending = "Pending";
constexpr std::string_view kRunning = "Running";

}  // namespace

const StoreScript& ClaimDueCall::script() {
  return store_script<redis_lua::claim_due>();
}

void ClaimDueCall::pack(ScriptArgs& out) const {
  out.key("pending", pending);
  out.key("running", running);
  out.arg("job_prefix", job_prefix);
  out.arg("debounce_prefix", debounce_prefix);
  out.arg("pending_word", std::string(kPending));
  out.arg("running_word", std::string(kRunning));
  out.arg("now", now);
  pack_ns(out, ns);
  out.arg("budget", budget);
  out.arg("scan", scan);
  out.flag("lifo", lifo);
  out.arg("owner", owner.value_or(""));
  out.arg("claim_prefix", claim_prefix);
  out.arg("claims_by_time", claims_by_time);
  out.arg("promote_cap", promote_cap);
  out.arg("expire_cap", expire_cap);
  out.arg("prefix", prefix);
  out.arg("queue", queue);
  // Two lists of open length close the arguments, so the length of the first goes ahead of them:
  // with excluded {a, b} and epochs {7}, the script gets 2, a, b, 7 and can tell that the epochs
  // start after b.
  out.arg("excluded_count", static_cast<int64_t>(excluded.size()));
  out.list("excluded...", excluded);
  out.list("epochs...", epochs);
}

const StoreScript& JobClaimCall::script() {
  return store_script<redis_lua::job_claim>();
}

void JobClaimCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("pending", pending);
  out.key("running", running);
  out.key("ready", ready);
  out.key_if("debounce?", debounce);
  out.arg("id", id);
  out.arg("new_document", new_document);
  out.arg("owner", owner.value_or(""));
  out.arg("exec_claim", exec_claim);
  out.arg("claims_by_time", claims_by_time);
  out.arg("now", now);
  out.arg("epoch", epoch);
}

const StoreScript& PutBackClaimedCall::script() {
  return store_script<redis_lua::put_back_claimed>();
}

void PutBackClaimedCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("exec_claim", exec_claim);
  out.arg("id", id);
  out.arg("read_document", read_document);
  out.arg("owner", owner);
  out.arg("attempt", int64_t{attempt});
  out.arg("epoch", epoch ? format_i64_decimal(*epoch) : std::string());
  // An absent scope and an empty one both pack as an empty string in the next argument, so this
  // flag is what tells them apart.
  out.flag("scope_given", scope.has_value());
  out.arg("scope", scope.value_or(""));
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("run", run);
  out.arg("run_state", run_state);
  place.pack(out);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

}  // namespace tarvon
