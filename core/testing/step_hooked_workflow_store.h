// A WorkflowStore that hands every call to another and runs a test's hook
// around each: before the call (a hook's error then answers the call, which
// never reaches the store) and after it, told the call's name. The points
// where a report or a retry racing a run's cancellation lands between the
// cancellation's store steps, and where a worker killed part way through a
// report stops: every call from a named step on refused. Tests only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/workflow_store.h"

namespace tarvon::testing_support {

// An override wraps its inner call in a lambda and gives it to step() with the method's name;
// step() alone decides whether the lambda runs. The class keeps no record of calls, so a hook that
// needs a count or a "refuse from here on" flag must hold it itself. Calls the inner store makes
// on itself do not come back through here: the hook sees only what was called on this object.
class StepHookedWorkflowStore final : public WorkflowStore {
 public:
  // The hook's `step` is the call's name (as the method is named); `after`
  // false before the call, true after it (its answer then ignored).
  using Hook = std::function<std::optional<CoreError>(std::string_view step, bool after)>;

  // `inner` is held by reference and must outlive this object, while the hook is moved in and
  // owned. An empty hook is allowed and leaves plain forwarding.
  StepHookedWorkflowStore(const WorkflowStore& inner, Hook hook) : inner_(inner), hook_(std::move(hook)) {}

  // Goes round the hook: the answer is a plain reference, not a Result, so a refusal would have no
  // way to be returned. A hook that logs steps therefore never sees this call.
  const std::optional<std::string>& ns() const override { return inner_.ns(); }
  Result<std::optional<WorkflowDefinition>> get_definition_by_name(const std::string& name,
                                                                   std::optional<int32_t> version) const override {
    // The lambda captures the parameters by reference. That holds because step() runs it before
    // returning and never stores it; a step() that deferred the call would leave the references
    // dangling.
    return step("get_definition_by_name", [&] { return inner_.get_definition_by_name(name, version); });
  }
  Result<void> create_definition(const WorkflowDefinition& definition) const override {
    return step("create_definition", [&] { return inner_.create_definition(definition); });
  }
  Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const override {
    return step("get_definition", [&] { return inner_.get_definition(id); });
  }
  Result<void> create_run(const WorkflowRun& run) const override {
    return step("create_run", [&] { return inner_.create_run(run); });
  }
  Result<std::optional<WorkflowRun>> get_run(const std::string& id) const override {
    return step("get_run", [&] { return inner_.get_run(id); });
  }
  Result<std::vector<WorkflowRun>> list_runs(const WorkflowRunQuery& query, int64_t limit,
                                             int64_t offset) const override {
    // Reads pass through the hook as writes do, so a hook that refuses whatever comes after some
    // point also stops a caller from reading the store.
    return step("list_runs", [&] { return inner_.list_runs(query, limit, offset); });
  }
  Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowRunQuery& query, int64_t limit,
                                                   const std::optional<WorkflowRunCursor>& cursor) const override {
    return step("list_runs_after", [&] { return inner_.list_runs_after(query, limit, cursor); });
  }
  Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const override {
    return step("list_child_runs", [&] { return inner_.list_child_runs(parent_run_id); });
  }
  Result<void> set_run_state(const std::string& run_id, WorkflowRunState state,
                             const std::optional<std::string>& error) const override {
    // State and completion time have separate setters, so a caller using both gives the hook a
    // point between them, where the state is written and the time is not. finish_run takes both in
    // one call and has no such point.
    return step("set_run_state", [&] { return inner_.set_run_state(run_id, state, error); });
  }
  Result<void> set_run_completed_at(const std::string& run_id, int64_t completed_at) const override {
    return step("set_run_completed_at", [&] { return inner_.set_run_completed_at(run_id, completed_at); });
  }
  Result<bool> finish_run(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                          int64_t completed_at, const std::vector<WorkflowRunState>& from) const override {
    // A refusal is an error in the Result, which a caller can tell from the store's own `false`.
    // That bool is passed on unchanged.
    return step("finish_run", [&] { return inner_.finish_run(run_id, state, error, completed_at, from); });
  }
  Result<void> discard_submission(const std::string& run_id,
                                  const std::optional<std::string>& definition_id) const override {
    return step("discard_submission", [&] { return inner_.discard_submission(run_id, definition_id); });
  }
  Result<void> insert_node(const WorkflowNode& node) const override {
    return step("insert_node", [&] { return inner_.insert_node(node); });
  }
  Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) const override {
    // One step for the whole list: the hook runs once before and once after, however many nodes
    // there are, so it cannot stop the call between two nodes.
    return step("insert_nodes", [&] { return inner_.insert_nodes(nodes); });
  }
  Result<std::optional<WorkflowNode>> get_node(const std::string& run_id, const std::string& node_name) const override {
    return step("get_node", [&] { return inner_.get_node(run_id, node_name); });
  }
  Result<std::vector<WorkflowNode>> list_run_nodes(const std::string& run_id) const override {
    return step("list_run_nodes", [&] { return inner_.list_run_nodes(run_id); });
  }
  Result<std::vector<WorkflowNode>> list_nodes_with_prefix(const std::string& run_id,
                                                           const std::string& prefix) const override {
    return step("list_nodes_with_prefix", [&] { return inner_.list_nodes_with_prefix(run_id, prefix); });
  }
  Result<void> set_node_job_id(const std::string& run_id, const std::string& node_name,
                               const std::string& job_id) const override {
    // A different step from link_node_job, though both take the same arguments. A hook must name
    // the one the code under test really calls.
    return step("set_node_job_id", [&] { return inner_.set_node_job_id(run_id, node_name, job_id); });
  }
  Result<void> set_node_status(const std::string& run_id, const std::string& node_name,
                               WorkflowNodeStatus status) const override {
    return step("set_node_status", [&] { return inner_.set_node_status(run_id, node_name, status); });
  }
  Result<void> set_node_running(const std::string& run_id, const std::string& node_name,
                                int64_t started_at) const override {
    return step("set_node_running", [&] { return inner_.set_node_running(run_id, node_name, started_at); });
  }
  Result<void> set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                      int32_t count) const override {
    return step("set_node_fan_out_count", [&] { return inner_.set_node_fan_out_count(run_id, node_name, count); });
  }
  Result<void> complete_node(const std::string& run_id, const std::string& node_name, int64_t completed_at,
                             const std::optional<std::string>& result_hash) const override {
    return step("complete_node", [&] { return inner_.complete_node(run_id, node_name, completed_at, result_hash); });
  }
  Result<void> fail_node(const std::string& run_id, const std::string& node_name,
                         const std::string& error) const override {
    return step("fail_node", [&] { return inner_.fail_node(run_id, node_name, error); });
  }
  Result<bool> record_fan_out_child_outcome(const std::string& run_id, const std::string& node_name, bool succeeded,
                                            const std::optional<std::string>& error,
                                            int64_t completed_at) const override {
    // The name is written out by hand here as in the other overrides, and nothing checks it
    // against the method. After a rename, a hook comparing with the new name would silently never
    // match until this string is changed too.
    return step("record_fan_out_child_outcome", [&] {
      return inner_.record_fan_out_child_outcome(run_id, node_name, succeeded, error, completed_at);
    });
  }
  Result<void> set_node_compensating(const std::string& run_id, const std::string& node_name,
                                     const std::string& compensation_job_id,
                                     int64_t compensation_started_at) const override {
    return step("set_node_compensating", [&] {
      return inner_.set_node_compensating(run_id, node_name, compensation_job_id, compensation_started_at);
    });
  }
  Result<void> set_node_compensated(const std::string& run_id, const std::string& node_name,
                                    int64_t compensation_completed_at) const override {
    return step("set_node_compensated", [&] {
      return inner_.set_node_compensated(run_id, node_name, compensation_completed_at);
    });
  }
  Result<void> set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                            int64_t compensation_completed_at,
                                            const std::string& compensation_error) const override {
    return step("set_node_compensation_failed", [&] {
      return inner_.set_node_compensation_failed(run_id, node_name, compensation_completed_at, compensation_error);
    });
  }
  Result<NodeSettled> settle_node(const std::string& run_id, const std::string& node_name,
                                  const NodeSettlement& settlement) const override {
    // The hook gets only the name, not the run, node or settlement. To act on one particular
    // node's call, it has to count calls or read the store itself.
    return step("settle_node", [&] { return inner_.settle_node(run_id, node_name, settlement); });
  }
  Result<std::vector<NodeSettled>> settle_nodes(const std::vector<NodeToSettle>& batch) const override {
    // The plural is a name of its own: a hook testing `step == "settle_node"` does not fire for a
    // batch, while one testing for that prefix fires for both.
    return step("settle_nodes", [&] { return inner_.settle_nodes(batch); });
  }
  Result<bool> skip_pending_node(const std::string& run_id, const std::string& node_name) const override {
    return step("skip_pending_node", [&] { return inner_.skip_pending_node(run_id, node_name); });
  }
  Result<int64_t> skip_pending_nodes(const std::string& run_id,
                                     const std::vector<std::string>& node_names) const override {
    return step("skip_pending_nodes", [&] { return inner_.skip_pending_nodes(run_id, node_names); });
  }
  Result<NodesSkipped> skip_pending_nodes_and_end_run(const std::string& run_id,
                                                      const std::vector<std::string>& node_names,
                                                      const RunEnd& end) const override {
    // Skipping the nodes and ending the run are one step here. The hook sees neither
    // "skip_pending_nodes" nor "finish_run", and has no point between the two effects.
    return step("skip_pending_nodes_and_end_run", [&] {
      return inner_.skip_pending_nodes_and_end_run(run_id, node_names, end);
    });
  }
  Result<bool> start_fan_out(const std::string& run_id, const std::string& parent_name, int32_t count,
                             const std::vector<WorkflowNode>& children) const override {
    // The count and the children travel in one call, so neither "set_node_fan_out_count" nor
    // "insert_nodes" is reported for it.
    return step("start_fan_out", [&] { return inner_.start_fan_out(run_id, parent_name, count, children); });
  }
  Result<bool> link_node_job(const std::string& run_id, const std::string& node_name,
                             const std::string& job_id) const override {
    return step("link_node_job", [&] { return inner_.link_node_job(run_id, node_name, job_id); });
  }
  Result<bool> start_node_compensation(const std::string& run_id, const std::string& node_name,
                                       const std::string& compensation_job_id,
                                       int64_t compensation_started_at) const override {
    // Refused before the call, the compensation is not recorded by this step, but whatever the
    // caller did earlier, such as creating the job whose id it passes, stays done.
    return step("start_node_compensation", [&] {
      return inner_.start_node_compensation(run_id, node_name, compensation_job_id, compensation_started_at);
    });
  }
  Result<StrandedNodesPage> list_stranded_nodes(const std::optional<std::string>& after,
                                                int64_t limit) const override {
    // Each page is a call of its own, so a hook can let the first page through and refuse the
    // second.
    return step("list_stranded_nodes", [&] { return inner_.list_stranded_nodes(after, limit); });
  }

 private:
  // The return type is taken from the lambda, so one template serves the different Result types.
  // It needs that type to be constructible from fail(CoreError), which is why ns() cannot use it.
  template <typename Call>
  auto step(std::string_view name, Call&& call) const -> decltype(call()) {
    // Calling an empty std::function throws std::bad_function_call, hence the test here and again
    // after the call.
    if (hook_) {
      // A refusal returns at once: the inner call is not made and the hook gets no `after` turn. A
      // hook that counts its own runs thus gets two for a call let through and one for a refused
      // call; two calls passed and a third refused make five.
      if (auto refused = hook_(name, false)) return fail(std::move(*refused));
    }
    // The answer is kept while the hook runs, so the `after` turn comes when the store has
    // finished but the caller does not yet know. Work the hook does there lands between this step
    // and the caller's next one.
    auto out = call();
    // Runs even when the inner call answered with an error, and is not told so. An error returned
    // here is dropped, since the call has already been made; to stop the caller, the hook must
    // refuse the next step.
    if (hook_) (void)hook_(name, true);
    return out;
  }

  const WorkflowStore& inner_;
  // The overrides are const, yet a hook may still change its own captures, because std::function's
  // call operator is const. Nothing here locks around it, so a hook reached from several threads
  // must guard its state itself.
  Hook hook_;
};

}  // namespace tarvon::testing_support
