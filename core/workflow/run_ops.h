// What several workflow methods share once a run exists: the run lookup
// that treats an absent run as an error, and the skip of a run's pending
// nodes together with their jobs.
//
// Block on the store; call without the interpreter lock. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/workflow.h"
#include "core/storage/workflow_store.h"

namespace tarvon {

class Storage;

// The run, or CoreError::other "workflow run not found: {}" when the store
// does not see it (another namespace's run reads as absent); a store error
// passes through unchanged.
Result<WorkflowRun> get_run_or_not_found(const WorkflowStore& store, const std::string& run_id);

// For each node of `nodes` still pending, in list order: its job (if any) is
// cancelled, then the node is marked skipped. Reads only the statuses the
// records carry. A failed cancel or mark is logged as a warning on
// "_tarvon::py_queue::workflow_ops" and the loop goes on; never fails.
void cascade_skip_nodes(const Storage& storage, const WorkflowStore& store, const std::string& run_id,
                        const std::vector<WorkflowNode>& nodes, const std::optional<std::string>& ns);

}  // namespace tarvon
