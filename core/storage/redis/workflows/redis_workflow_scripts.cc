/*
 * Flattens each call struct into the named keys and arguments of its Lua script. script() picks
 * the text and pack() fills the lists, so the two must change together with the .lua header, whose
 * order pack() follows. A list of varying length comes last among its keys or its arguments, which
 * keeps the positions before it fixed.
 */
#include "core/storage/redis/workflows/redis_workflow_scripts.h"

#include "core/base/text_forms.h"

namespace tarvon {

namespace redis_lua {
// Declared with external linkage because store_script takes each one as a template argument.
extern const LuaFile create_definition, run_state, finish_run, runs_page, run_index_fill, run_index_drop,
    discard_submission;
}  // namespace redis_lua

const StoreScript& WorkflowCreateDefinitionCall::script() { return store_script<redis_lua::create_definition>(); }

void WorkflowCreateDefinitionCall::pack(ScriptArgs& out) const {
  out.key("definition", definition);
  out.key("by_name_index", by_name_index);
  out.arg("id", id);
  out.arg("name", name);
  out.arg("version", version);
  out.arg("dag_data", dag_data);
  out.arg("step_metadata", step_metadata);
  out.arg("created_at", created_at);
}

const StoreScript& WorkflowRunStateCall::script() {
  return store_script<redis_lua::run_state>();
}

void WorkflowRunStateCall::pack(ScriptArgs& out) const {
  out.key("run", run);
  out.arg("run_id", run_id);
  out.arg("state", state);
  // An absent error and an empty one both pack as empty text; the flag is what tells them apart.
  out.flag("has_error", error.has_value());
  out.arg("run_error", error.value_or(""));
  out.arg("by_state_prefix", by_state_prefix);
}

const StoreScript& WorkflowFinishRunCall::script() {
  return store_script<redis_lua::finish_run>();
}

void WorkflowFinishRunCall::pack(ScriptArgs& out) const {
  // Packs the run key and the five named arguments of the run-state write first, so a field added
  // to WorkflowRunStateCall::pack also shifts completed_at and from_states here.
  state.pack(out);
  out.arg("completed_at", completed_at);
  out.list("from_states...", from_states);
}

const StoreScript& WorkflowRunsPageCall::script() { return store_script<redis_lua::runs_page>(); }

void WorkflowRunsPageCall::pack(ScriptArgs& out) const {
  out.key_list("indexes...", indexes);
  out.arg("run_prefix", run_prefix);
  // Both change between the steps of one page: with 50 wanted and 20 hashes returned, the next
  // step asks for 30, and skip is taken from the reply.
  out.arg("skip", skip);
  out.arg("want", want);
  out.arg("bound", bound);
  out.arg("work", work);
  out.arg("after_score", after_score);
  out.arg("after_id", after_id);
}

const StoreScript& WorkflowRunIndexFillCall::script() { return store_script<redis_lua::run_index_fill>(); }

void WorkflowRunIndexFillCall::pack(ScriptArgs& out) const {
  out.key("runs_all", runs_all);
  out.key("ns_indexed", ns_indexed);
  out.key("ns_filled", ns_filled);
  // Empty except in a drop, where the gone runs no longer say which namespace index holds them.
  out.key_list("by_ns...", by_ns);
  out.arg("mode", mode);
  out.arg("run_prefix", run_prefix);
  out.arg("by_ns_prefix", by_ns_prefix);
  out.arg("work", work);
  // Score and id travel together because runs created at the same instant share a score; both are
  // empty on a walk's first step.
  out.arg("after_score", after_score);
  out.arg("after_id", after_id);
  out.arg("min_score", min_score);
}

const StoreScript& WorkflowRunIndexDropCall::script() { return store_script<redis_lua::run_index_drop>(); }

void WorkflowRunIndexDropCall::pack(ScriptArgs& out) const {
  out.key("runs_all", runs_all);
  out.key("ns_indexed", ns_indexed);
  out.key("ns_filled", ns_filled);
  out.key("by_ns", by_ns);
  out.arg("run_prefix", run_prefix);
  out.arg("segment", segment);
  out.list("ids...", ids);
}

const StoreScript& WorkflowDiscardSubmissionCall::script() {
  return store_script<redis_lua::discard_submission>();
}

void WorkflowDiscardSubmissionCall::pack(ScriptArgs& out) const {
  out.key("run", run);
  out.key("run_nodes", run_nodes);
  out.key("runs_all", runs_all);
  // A key is sent even without a definition, the store passing the run's own, so the keys after it
  // keep their place; has_definition tells the two cases apart.
  out.key("definition", definition);
  out.key("ns_indexed", ns_indexed);
  out.arg("run_id", run_id);
  out.arg("node_prefix", node_prefix);
  out.arg("by_state_prefix", by_state_prefix);
  out.arg("by_definition_prefix", by_definition_prefix);
  out.arg("children_prefix", children_prefix);
  out.flag("has_definition", definition_id.has_value());
  out.arg("definition_id", definition_id.value_or(""));
  out.arg("by_name_prefix", by_name_prefix);
  // Separates a store without a namespace from one whose namespace is empty text.
  out.flag("ns_given", ns.has_value());
  out.arg("ns", ns.value_or(""));
  out.arg("by_ns_prefix", by_ns_prefix);
}

}  // namespace tarvon
