// The workflow key layout on Redis: the store's prefix followed by a
// template ("wf:run:<id>", "wf:node:<run id>:<node name>", ...); ids, names
// and state texts go in as they are, unescaped. A node key is therefore
// unambiguous only when the run id cannot hold ":": the store takes a run
// id only in the form the engine makes (36 characters of lower-case hex
// digits and hyphens) and treats any other as a run that does not exist,
// before it builds a key. Node names may hold ":" (they come last in their
// key).
//
// The workflow store and the job outcome (a step ended with its run) both
// build them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/workflow.h"

namespace tarvon {

// Whether `id` has the form of an engine-made run id.
bool is_workflow_run_id(std::string_view id);

class RedisWorkflowKeys {
 public:
  explicit RedisWorkflowKeys(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string definition(std::string_view id) const { return prefix_ + "wf:def:" + std::string(id); }
  std::string definitions_by_name(std::string_view name) const {
    return prefix_ + "wf:def:by_name:" + std::string(name);
  }
  std::string run(std::string_view id) const { return prefix_ + "wf:run:" + std::string(id); }
  std::string runs_all() const { return prefix_ + "wf:runs:all"; }
  // The start of every by-state index; the state text follows.
  std::string runs_by_state_prefix() const { return prefix_ + "wf:runs:by_state:"; }
  std::string runs_by_state(WorkflowRunState state) const {
    return runs_by_state_prefix() + std::string(run_state_text(state));
  }
  // A namespace's runs ("wf:runs:by_ns:<namespace segment>"), kept for the
  // runs that carry a namespace; and every run that entered its namespace's
  // index ("wf:runs:ns_indexed"), which holds what runs_all holds once the
  // runs an older build wrote are filled in (redis_run_index.h).
  std::string runs_by_ns_prefix() const { return prefix_ + "wf:runs:by_ns:"; }
  std::string runs_by_ns(const std::string& ns) const;
  std::string runs_ns_indexed() const { return prefix_ + "wf:runs:ns_indexed"; }
  // The runs an older build created that a fill entered, each as its id
  // followed by its namespace segment, kept while that build may still take
  // them back from runs_all alone (redis_run_index.h).
  std::string runs_ns_filled() const { return prefix_ + "wf:runs:ns_filled"; }
  std::string runs_by_definition(std::string_view definition_id) const {
    return prefix_ + "wf:runs:by_def:" + std::string(definition_id);
  }
  std::string children(std::string_view parent_run_id) const {
    return prefix_ + "wf:children:" + std::string(parent_run_id);
  }
  std::string node(std::string_view run_id, std::string_view node_name) const {
    return prefix_ + "wf:node:" + std::string(run_id) + ":" + std::string(node_name);
  }
  std::string run_nodes(std::string_view run_id) const { return prefix_ + "wf:run_nodes:" + std::string(run_id); }

 private:
  std::string prefix_;
};

}  // namespace tarvon
