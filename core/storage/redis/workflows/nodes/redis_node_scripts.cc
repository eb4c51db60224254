/*
 * Turns the typed fields of each workflow node call into the KEYS and ARGV of one Lua script. For
 * each call, script() names the Lua text to run and pack() appends the call's fields to a
 * ScriptArgs. Every pack() writes its keys before its plain arguments, and a list of varying
 * length goes last in its group, so what stands before it keeps a fixed place. The script reads by
 * that order, so a line moved here needs the same move in the Lua. Packing is const and leaves the
 * call's own fields unchanged.
 */
#include "core/storage/redis/workflows/nodes/redis_node_scripts.h"

#include "core/base/text_forms.h"

namespace tarvon {

namespace redis_lua {
// Without extern these const objects would have internal linkage and need an initializer here; a
// name that matches no definition fails only at link time.
extern const LuaFile node_field, node_set, fan_out_outcome, insert_nodes, start_fan_out, settle_nodes, run_nodes,
    skip_pending, link_job, start_compensation, stranded_nodes;
}  // namespace redis_lua

const StoreScript& WorkflowNodeFieldCall::script() { return store_script<redis_lua::node_field>(); }

void WorkflowNodeFieldCall::pack(ScriptArgs& out) const {
  out.key("hash", hash);
  out.list("pairs...", pairs);
}

const StoreScript& WorkflowNodeSetCall::script() {
  return store_script<redis_lua::node_set>();
}

void WorkflowNodeSetCall::pack(ScriptArgs& out) const {
  out.key("node", node);
  out.key("run", run);
  out.list("fields...", fields);
}

const StoreScript& WorkflowFanOutOutcomeCall::script() {
  return store_script<redis_lua::fan_out_outcome>();
}

void WorkflowFanOutOutcomeCall::pack(ScriptArgs& out) const {
  out.key("node", node);
  out.key("run", run);
  out.flag("succeeded", succeeded);
  out.arg("completed_at", completed_at);
  out.arg("child_error", error);
}

const StoreScript& WorkflowInsertNodesCall::script() {
  return store_script<redis_lua::insert_nodes>();
}

// The mode and verdict are written even at their defaults, so the node values start at the same
// argument in every mode.
void WorkflowInsertNodesCall::pack(ScriptArgs& out) const {
  out.key("run", run);
  out.key("run_nodes", run_nodes);
  out.key_list("nodes...", nodes);
  out.arg("mode", mode);
  out.arg("verdict", verdict);
  out.list("values...", values);
}

const StoreScript& WorkflowStartFanOutCall::script() {
  return store_script<redis_lua::start_fan_out>();
}

// The count is sent as the caller set it, not taken from the number of children.
void WorkflowStartFanOutCall::pack(ScriptArgs& out) const {
  out.key("parent", parent);
  out.key("run", run);
  out.key("run_nodes", run_nodes);
  out.key_list("children...", children);
  out.arg("count", count);
  out.list("values...", values);
}

const StoreScript& WorkflowSettleNodesCall::script() {
  return store_script<redis_lua::settle_nodes>();
}

void WorkflowSettleNodesCall::pack(ScriptArgs& out) const {
  out.key("run", run);
  out.key("run_nodes", run_nodes);
  out.key_list("nodes...", nodes);
  out.arg("run_id", run_id);
  out.arg("by_state_prefix", by_state_prefix);
  out.arg("node_prefix", node_prefix);
  // The flag tells a store without a namespace from one whose namespace is empty, since both send
  // the same text after it.
  out.flag("has_ns", ns.has_value());
  out.arg("ns", ns.value_or(""));
  // Per node its form (succeeded, has_result, end_run, has_run_error),
  // completed_at and only the texts the form says it carries.
  std::vector<std::string> values;
  // Two entries, form and time, are the least a settlement adds; the vector grows for the texts.
  values.reserve(settlements.size() * 2);
  for (const NodeSettlement& s : settlements) {
    const bool with_result = s.succeeded && s.result_hash.has_value();
    // The script needs the form to find where the next settlement starts. A success with a result
    // hash that ends the run packs "1110", time, hash; a failure with no hash and a run error, not
    // ending the run, packs "0001", time, error, run error.
    std::string form = "0000";
    if (s.succeeded) form[0] = '1';
    if (s.result_hash) form[1] = '1';
    if (s.end_run) form[2] = '1';
    if (s.run_error) form[3] = '1';
    values.push_back(std::move(form));
    values.push_back(format_i64_decimal(s.completed_at));
    if (with_result) values.push_back(*s.result_hash);
    if (!s.succeeded) values.push_back(s.error);
    if (s.run_error) values.push_back(*s.run_error);
  }
  out.list("settlements...", std::move(values));
}

const StoreScript& WorkflowRunNodesCall::script() { return store_script<redis_lua::run_nodes>(); }

void WorkflowRunNodesCall::pack(ScriptArgs& out) const {
  out.key("run_nodes", run_nodes);
  out.arg("node_prefix", node_prefix);
  out.arg("most", most);
}

const StoreScript& WorkflowStrandedNodesCall::script() { return store_script<redis_lua::stranded_nodes>(); }

// The position to resume after and the scan value are passed on as the caller's text, with no
// number parsed or reformatted here.
void WorkflowStrandedNodesCall::pack(ScriptArgs& out) const {
  out.key("running", running);
  out.key("pending_jobs", pending_jobs);
  out.key("running_jobs", running_jobs);
  out.key("failed_jobs", failed_jobs);
  out.arg("run_prefix", run_prefix);
  out.arg("run_nodes_prefix", run_nodes_prefix);
  out.arg("node_prefix", node_prefix);
  out.flag("has_ns", ns.has_value());
  out.arg("ns", ns.value_or(""));
  out.arg("after_score", after_score);
  out.arg("after_id", after_id);
  out.arg("scan", scan);
  out.arg("most", most);
}

const StoreScript& WorkflowSkipPendingCall::script() {
  return store_script<redis_lua::skip_pending>();
}

// The end-of-run arguments are sent even when end_run is false, which keeps their places fixed;
// has_error separates no error from an empty one.
void WorkflowSkipPendingCall::pack(ScriptArgs& out) const {
  out.key("run", run);
  out.key_list("nodes...", nodes);
  out.flag("end_run", end_run);
  out.arg("run_id", run_id);
  out.arg("by_state_prefix", by_state_prefix);
  out.arg("completed_at", completed_at);
  out.flag("has_error", error.has_value());
  out.arg("run_error", error.value_or(""));
}

const StoreScript& WorkflowLinkJobCall::script() { return store_script<redis_lua::link_job>(); }

void WorkflowLinkJobCall::pack(ScriptArgs& out) const {
  out.key("node", node);
  out.arg("job_id", job_id);
}

const StoreScript& WorkflowStartCompensationCall::script() {
  return store_script<redis_lua::start_compensation>();
}

void WorkflowStartCompensationCall::pack(ScriptArgs& out) const {
  out.key("node", node);
  out.key("run", run);
  out.arg("compensation_job_id", compensation_job_id);
  out.arg("compensation_started_at", compensation_started_at);
}

}  // namespace tarvon
