/*
 * Turns an absent run into an error for callers that need one, and skips a run's pending nodes
 * with their jobs. Failures in the skip go to the log, as the function returns nothing.
 */
#include "core/workflow/run_ops.h"

#include <string_view>
#include <utility>

#include "core/base/log.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "_tarvon::py_queue::workflow_ops";

}  // namespace

Result<WorkflowRun> get_run_or_not_found(const WorkflowStore& store, const std::string& run_id) {
  auto run = store.get_run(run_id);
  if (!run) return fail(std::move(run.error()));
  // The store call succeeded but its optional is empty: absence is no store error, so it gets its
  // own text.
  if (!*run) return fail(workflow_run_not_found(run_id));
  return std::move(**run);
}

void cascade_skip_nodes(const Storage& storage, const WorkflowStore& store, const std::string& run_id,
                        const std::vector<WorkflowNode>& nodes, const std::optional<std::string>& ns) {
  for (const WorkflowNode& node : nodes) {
    if (node.status != WorkflowNodeStatus::Pending) continue;
    if (node.job_id) {
      if (auto cancelled = storage.cancel_job(*node.job_id, ns); !cancelled) {
        log_warn(kLogTarget, "[tarvon] cancel_job(" + *node.job_id + ") failed during cascade skip for run " +
                                 run_id + ": " + cancelled.error().message());
      }
    }
    // Tried even when the cancel failed, so a node can end skipped while its job is not cancelled.
    if (auto skipped = store.set_node_status(run_id, node.node_name, WorkflowNodeStatus::Skipped); !skipped) {
      log_warn(kLogTarget, "[tarvon] skip node '" + node.node_name + "' failed for run " + run_id + ": " +
                               skipped.error().message());
    }
  }
}

}  // namespace tarvon
