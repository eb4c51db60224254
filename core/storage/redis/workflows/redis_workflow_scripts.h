// The Lua scripts of the workflow store on Redis for its definitions and
// runs, one packer each (the node scripts are in nodes/). Each write that
// tests before it writes is one script, so the test and the write are one
// step on the server; every script makes all its tests before its first
// write (a script is not rolled back), so a refusal leaves nothing behind.
//
// Each script's text is the .lua file of this folder named beside its
// packer, its KEYS and ARGV listed by name in the file's header in the
// order pack() writes them (script_args.h); run_state_write.lua holds the
// run-state write the run scripts and the node scripts that end a run
// share. The store calls a script by its SHA-1 and loads it again after a
// NOSCRIPT reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"
#include "core/storage/workflow_store.h"

namespace tarvon {

// create_definition.lua.
struct WorkflowCreateDefinitionCall {
  [[no_unique_address]] NamedFields<WorkflowCreateDefinitionCall> by_name = {};
  static const StoreScript& script();
  std::string definition, by_name_index;
  std::string id, name;
  int64_t version = 0;
  std::string dag_data, step_metadata;
  int64_t created_at = 0;
  void pack(ScriptArgs& out) const;
};

// run_state.lua.
struct WorkflowRunStateCall {
  [[no_unique_address]] NamedFields<WorkflowRunStateCall> by_name = {};
  static const StoreScript& script();
  std::string run;
  std::string run_id, state;
  std::optional<std::string> error;
  std::string by_state_prefix;
  void pack(ScriptArgs& out) const;
};

// finish_run.lua: the run-state write from one of `from_states`.
struct WorkflowFinishRunCall {
  [[no_unique_address]] NamedFields<WorkflowFinishRunCall> by_name = {};
  static const StoreScript& script();
  WorkflowRunStateCall state;
  int64_t completed_at = 0;
  std::vector<std::string> from_states;
  void pack(ScriptArgs& out) const;
};

// runs_page.lua: one step of a run listing's page (the runs all of
// `indexes` hold), `skip` of them left out, at most `want` gathered, in a
// walk of at most `work` index members and about `bound` bytes of hashes;
// with `after_id`, the runs after that run.
struct WorkflowRunsPageCall {
  [[no_unique_address]] NamedFields<WorkflowRunsPageCall> by_name = {};
  static const StoreScript& script();
  std::vector<std::string> indexes;
  std::string run_prefix;
  int64_t skip = 0;
  int64_t want = 0;
  int64_t bound = 0;
  int64_t work = 0;
  std::string after_score;
  std::string after_id;
  void pack(ScriptArgs& out) const;
};

// run_index_fill.lua: one step of the namespace run index's fill, `mode`
// "enter", "drop" or "settle"; `by_ns`: the namespace indexes a drop
// removes from.
struct WorkflowRunIndexFillCall {
  [[no_unique_address]] NamedFields<WorkflowRunIndexFillCall> by_name = {};
  static const StoreScript& script();
  std::string runs_all, ns_indexed, ns_filled;
  std::vector<std::string> by_ns;
  std::string mode, run_prefix, by_ns_prefix;
  int64_t work = 0;
  std::string after_score, after_id, min_score;
  void pack(ScriptArgs& out) const;
};

// run_index_drop.lua: the gone runs a namespace's listing met, dropped from
// its index.
struct WorkflowRunIndexDropCall {
  [[no_unique_address]] NamedFields<WorkflowRunIndexDropCall> by_name = {};
  static const StoreScript& script();
  std::string runs_all, ns_indexed, ns_filled, by_ns;
  std::string run_prefix, segment;
  std::vector<std::string> ids;
  void pack(ScriptArgs& out) const;
};

// discard_submission.lua. definition: any key when definition_id is none.
struct WorkflowDiscardSubmissionCall {
  [[no_unique_address]] NamedFields<WorkflowDiscardSubmissionCall> by_name = {};
  static const StoreScript& script();
  std::string run, run_nodes, runs_all, definition, ns_indexed;
  std::string run_id, node_prefix, by_state_prefix, by_definition_prefix, children_prefix;
  std::optional<std::string> definition_id;
  std::string by_name_prefix;
  std::optional<std::string> ns;
  std::string by_ns_prefix;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
