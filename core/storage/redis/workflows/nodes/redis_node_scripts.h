// The Lua scripts of the workflow store on Redis for a run's nodes, one
// packer each: their inserts, transitions, settlements, skips, fan-outs and
// reads. Each write that tests before it writes is one script, so the test
// and the write are one step on the server; every script makes all its
// tests before its first write (a script is not rolled back), so a refusal
// leaves nothing behind.
//
// Each script's text is the .lua file of this folder named beside its
// packer, its KEYS and ARGV listed by name in the file's header in the
// order pack() writes them (script_args.h); node_counts.lua (a run's counts
// of its nodes, which every node move keeps) and node_write.lua (new
// nodes) hold the Lua several scripts share. The store calls a script by
// its SHA-1 and loads it again after a NOSCRIPT reply.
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

// node_field.lua: field, value pairs written into an existing hash.
struct WorkflowNodeFieldCall {
  [[no_unique_address]] NamedFields<WorkflowNodeFieldCall> by_name = {};
  static const StoreScript& script();
  std::string hash;
  std::vector<std::string> pairs;
  void pack(ScriptArgs& out) const;
};

// node_set.lua: field, value pairs written into an existing node, a status
// among them moving its run's counts.
struct WorkflowNodeSetCall {
  [[no_unique_address]] NamedFields<WorkflowNodeSetCall> by_name = {};
  static const StoreScript& script();
  std::string node, run;
  std::vector<std::string> fields;
  void pack(ScriptArgs& out) const;
};

// fan_out_outcome.lua.
struct WorkflowFanOutOutcomeCall {
  [[no_unique_address]] NamedFields<WorkflowFanOutOutcomeCall> by_name = {};
  static const StoreScript& script();
  std::string node, run;
  bool succeeded = false;
  int64_t completed_at = 0;
  std::string error;
  void pack(ScriptArgs& out) const;
};

// insert_nodes.lua: the run's two keys, each node's key and the values of
// each node, in order; the mode ("all", or a slice's "check" or "write")
// and the slice's verdict key.
struct WorkflowInsertNodesCall {
  [[no_unique_address]] NamedFields<WorkflowInsertNodesCall> by_name = {};
  static const StoreScript& script();
  std::string run, run_nodes;
  std::vector<std::string> nodes;
  std::string mode = "all";
  std::string verdict;
  std::vector<std::string> values;
  void pack(ScriptArgs& out) const;
};

// start_fan_out.lua.
struct WorkflowStartFanOutCall {
  [[no_unique_address]] NamedFields<WorkflowStartFanOutCall> by_name = {};
  static const StoreScript& script();
  std::string parent, run, run_nodes;
  std::vector<std::string> children;
  int64_t count = 0;
  std::vector<std::string> values;
  void pack(ScriptArgs& out) const;
};

// settle_nodes.lua: nodes of one run settled in list order, each as alone
// (only from an open status, the run's counts moved and, with end_run, the
// run ended after its last open node), in one call: `nodes` the node keys,
// `settlements` theirs, one each.
struct WorkflowSettleNodesCall {
  [[no_unique_address]] NamedFields<WorkflowSettleNodesCall> by_name = {};
  static const StoreScript& script();
  std::string run, run_nodes;
  std::vector<std::string> nodes;
  std::vector<NodeSettlement> settlements;
  std::string run_id;
  std::string by_state_prefix, node_prefix;
  // A store with a namespace settles only the runs carrying it.
  std::optional<std::string> ns;
  void pack(ScriptArgs& out) const;
};

// run_nodes.lua (reads only): a run's node hashes, at most `most` of them.
struct WorkflowRunNodesCall {
  [[no_unique_address]] NamedFields<WorkflowRunNodesCall> by_name = {};
  static const StoreScript& script();
  std::string run_nodes;
  std::string node_prefix;
  int64_t most = 0;
  void pack(ScriptArgs& out) const;
};

// stranded_nodes.lua (reads only): a page of the walk over the running
// runs' open nodes whose job is not live. The job sets: the live status sets
// (pending, running, failed) of the job store's keys.
struct WorkflowStrandedNodesCall {
  [[no_unique_address]] NamedFields<WorkflowStrandedNodesCall> by_name = {};
  static const StoreScript& script();
  std::string running, pending_jobs, running_jobs, failed_jobs;
  std::string run_prefix, run_nodes_prefix, node_prefix;
  std::optional<std::string> ns;
  std::string after_score, after_id, scan;
  int64_t most = 0;
  void pack(ScriptArgs& out) const;
};

// skip_pending.lua: nodes of one run, each skipped only from pending.
struct WorkflowSkipPendingCall {
  [[no_unique_address]] NamedFields<WorkflowSkipPendingCall> by_name = {};
  static const StoreScript& script();
  std::string run;
  std::vector<std::string> nodes;
  // The run's end in the same script when the skip leaves no node of it
  // open (end_run): run_id, by_state_prefix, completed_at and the run's
  // error when it ends failed.
  bool end_run = false;
  std::string run_id, by_state_prefix;
  int64_t completed_at = 0;
  std::optional<std::string> error;
  void pack(ScriptArgs& out) const;
};

// link_job.lua.
struct WorkflowLinkJobCall {
  [[no_unique_address]] NamedFields<WorkflowLinkJobCall> by_name = {};
  static const StoreScript& script();
  std::string node;
  std::string job_id;
  void pack(ScriptArgs& out) const;
};

// start_compensation.lua.
struct WorkflowStartCompensationCall {
  [[no_unique_address]] NamedFields<WorkflowStartCompensationCall> by_name = {};
  static const StoreScript& script();
  std::string node, run;
  std::string compensation_job_id;
  int64_t compensation_started_at = 0;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
