// A WorkflowStore that hands every call to another and runs a test's hook
// right after each step that skips nodes (skip_pending_nodes and
// skip_pending_nodes_and_end_run), and another, when given, right before and
// right after each finish_run (told which): the points where a report or a
// retry racing a run's cancellation may land between the cancellation's
// store steps. Tests only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/workflow_store.h"

namespace tarvon::testing_support {

// Wraps a store and forwards each call with its arguments and result unchanged, running the hooks
// in three places: after the two bulk skips and around finish_run. The hooks run synchronously on
// the calling thread, so the caller does not go on to its next step until the hook returns, which
// makes the interleaving repeatable. Nothing is cached here, so what a hook writes to the inner
// store is there for the caller's next read. Calls the inner store makes on itself do not pass
// through this wrapper and fire no hook.
class SkipHookedWorkflowStore final : public WorkflowStore {
 public:
  // The inner store is taken by reference and must outlive this object, while the hooks are moved
  // in and owned. Leaving out around_finish gives an empty std::function; calling one would throw
  // std::bad_function_call, so each hook is tested before it is called.
  SkipHookedWorkflowStore(const WorkflowStore& inner, std::function<void()> after_skip,
                          std::function<void(bool after)> around_finish = {})
      : inner_(inner), after_skip_(std::move(after_skip)), around_finish_(std::move(around_finish)) {}

  // The reference comes from the inner store, so it is tied to that store's lifetime and not to
  // the wrapper's.
  const std::optional<std::string>& ns() const override { return inner_.ns(); }
  Result<std::optional<WorkflowDefinition>> get_definition_by_name(const std::string& name,
                                                                   std::optional<int32_t> version) const override {
    return inner_.get_definition_by_name(name, version);
  }
  Result<void> create_definition(const WorkflowDefinition& definition) const override {
    return inner_.create_definition(definition);
  }
  Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const override {
    return inner_.get_definition(id);
  }
  Result<void> create_run(const WorkflowRun& run) const override { return inner_.create_run(run); }
  Result<std::optional<WorkflowRun>> get_run(const std::string& id) const override { return inner_.get_run(id); }
  Result<std::vector<WorkflowRun>> list_runs(const WorkflowRunQuery& query, int64_t limit,
                                             int64_t offset) const override {
    return inner_.list_runs(query, limit, offset);
  }
  Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowRunQuery& query, int64_t limit,
                                                   const std::optional<WorkflowRunCursor>& cursor) const override {
    return inner_.list_runs_after(query, limit, cursor);
  }
  Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const override {
    return inner_.list_child_runs(parent_run_id);
  }
  // Fires no hook, even when the new state ends the run; a test that waits for around_finish_
  // needs code that goes through finish_run.
  Result<void> set_run_state(const std::string& run_id, WorkflowRunState state,
                             const std::optional<std::string>& error) const override {
    return inner_.set_run_state(run_id, state, error);
  }
  Result<void> set_run_completed_at(const std::string& run_id, int64_t completed_at) const override {
    return inner_.set_run_completed_at(run_id, completed_at);
  }
  // Calls the hook with false, then the inner store, then the hook with true. What the first call
  // changes is already stored when the inner store does its work. The second call comes whatever
  // the result was, an error or false included, and cannot alter the result, which is already held
  // in `out`. A hook that calls finish_run on this wrapper enters itself again, so it should use
  // the inner store or guard against a second entry.
  Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                          int64_t completed_at, const std::vector<WorkflowRunState>& from) const override {
    if (around_finish_) around_finish_(false);
    auto out = inner_.finish_run(run_id, state, error, completed_at, from);
    if (around_finish_) around_finish_(true);
    return out;
  }
  Result<void> discard_submission(const std::string& run_id,
                                  const std::optional<std::string>& definition_id) const override {
    return inner_.discard_submission(run_id, definition_id);
  }
  Result<void> insert_node(const WorkflowNode& node) const override { return inner_.insert_node(node); }
  Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) const override {
    return inner_.insert_nodes(nodes);
  }
  Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const override {
    return inner_.get_node(run_id, node_name);
  }
  Result<std::vector<WorkflowNode>> list_run_nodes(const std::string& run_id) const override {
    return inner_.list_run_nodes(run_id);
  }
  Result<std::vector<WorkflowNode>> list_nodes_with_prefix(const std::string& run_id,
                                                           const std::string& prefix) const override {
    return inner_.list_nodes_with_prefix(run_id, prefix);
  }
  Result<void> set_node_job_id(const std::string& run_id, const std::string& node_name,
                               const std::string& job_id) const override {
    return inner_.set_node_job_id(run_id, node_name, job_id);
  }
  // Setting a status one node at a time fires no hook, whichever status is given.
  Result<void> set_node_status(const std::string& run_id, const std::string& node_name,
                               WorkflowNodeStatus status) const override {
    return inner_.set_node_status(run_id, node_name, status);
  }
  Result<void> set_node_running(const std::string& run_id, const std::string& node_name,
                                int64_t started_at) const override {
    return inner_.set_node_running(run_id, node_name, started_at);
  }
  Result<void> set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                      int32_t count) const override {
    return inner_.set_node_fan_out_count(run_id, node_name, count);
  }
  Result<void> complete_node(const std::string& run_id, const std::string& node_name, int64_t completed_at,
                             const std::optional<std::string>& result_hash) const override {
    return inner_.complete_node(run_id, node_name, completed_at, result_hash);
  }
  Result<void> fail_node(const std::string& run_id, const std::string& node_name,
                         const std::string& error) const override {
    return inner_.fail_node(run_id, node_name, error);
  }
  Result<bool> record_fan_out_child_outcome(const std::string& run_id, const std::string& node_name, bool succeeded,
                                            const std::optional<std::string>& error,
                                            int64_t completed_at) const override {
    return inner_.record_fan_out_child_outcome(run_id, node_name, succeeded, error, completed_at);
  }
  Result<void> set_node_compensating(const std::string& run_id, const std::string& node_name,
                                     const std::string& compensation_job_id,
                                     int64_t compensation_started_at) const override {
    return inner_.set_node_compensating(run_id, node_name, compensation_job_id, compensation_started_at);
  }
  Result<void> set_node_compensated(const std::string& run_id, const std::string& node_name,
                                    int64_t compensation_completed_at) const override {
    return inner_.set_node_compensated(run_id, node_name, compensation_completed_at);
  }
  Result<void> set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                            int64_t compensation_completed_at,
                                            const std::string& compensation_error) const override {
    return inner_.set_node_compensation_failed(run_id, node_name, compensation_completed_at, compensation_error);
  }
  Result<NodeSettled> settle_node(const std::string& run_id, const std::string& node_name,
                                  const NodeSettlement& settlement) const override {
    return inner_.settle_node(run_id, node_name, settlement);
  }
  // The batch goes to the inner store in one call and is not split into settle_node calls here, so
  // whatever the inner store does to handle it as a whole is kept.
  Result<std::vector<NodeSettled>> settle_nodes(const std::vector<NodeToSettle>& batch) const override {
    return inner_.settle_nodes(batch);
  }
  // The single-node skip is not a hook point; after_skip_ belongs to the two bulk forms below.
  Result<bool> skip_pending_node(const std::string& run_id, const std::string& node_name) const override {
    return inner_.skip_pending_node(run_id, node_name);
  }
  // Runs the hook once per call, not once per node, and also when the skip failed or matched
  // nothing. The count is taken before the hook: if three names are given and the inner store
  // answers 2, the caller gets 2 even if the hook then changes the third node. A hook that skips
  // nodes through this wrapper would trigger itself again, so it needs the inner store or a
  // run-once flag.
  Result<int64_t> skip_pending_nodes(const std::string& run_id,
                                     const std::vector<std::string>& node_names) const override {
    auto out = inner_.skip_pending_nodes(run_id, node_names);
    if (after_skip_) after_skip_();
    return out;
  }
  // Fires after_skip_ once, when the inner call has returned, so the hook cannot land between the
  // skipping and the ending of the run. around_finish_ stays silent here, although this call also
  // takes the run's end.
  Result<int64_t> skip_pending_nodes_and_end_run(const std::string& run_id, const std::vector<std::string>& node_names,
                                                 const RunEnd& end) const override {
    auto out = inner_.skip_pending_nodes_and_end_run(run_id, node_names, end);
    if (after_skip_) after_skip_();
    return out;
  }
  // The parent and its children are passed on in one call, so the wrapper adds no point between
  // them where a hook could run.
  Result<bool> start_fan_out(const std::string& run_id, const std::string& parent_name, int32_t count,
                             const std::vector<WorkflowNode>& children) const override {
    return inner_.start_fan_out(run_id, parent_name, count, children);
  }
  Result<bool> link_node_job(const std::string& run_id, const std::string& node_name,
                             const std::string& job_id) const override {
    return inner_.link_node_job(run_id, node_name, job_id);
  }
  Result<bool> start_node_compensation(const std::string& run_id, const std::string& node_name,
                                       const std::string& compensation_job_id,
                                       int64_t compensation_started_at) const override {
    return inner_.start_node_compensation(run_id, node_name, compensation_job_id, compensation_started_at);
  }
  Result<StrandedNodesPage> list_stranded_nodes(const std::optional<std::string>& after,
                                                int64_t limit) const override {
    return inner_.list_stranded_nodes(after, limit);
  }

 private:
  // Not owned. A hook can hold the same store and write to it directly, which avoids firing the
  // hooks again.
  const WorkflowStore& inner_;
  // Called from const methods, which std::function allows; a hook that counts or remembers calls
  // keeps that state in its own captures.
  std::function<void()> after_skip_;
  // Receives false before the inner finish_run and true after it, so one function can serve both
  // moments and act on just one of them.
  std::function<void(bool after)> around_finish_;
};

}  // namespace tarvon::testing_support
