// Submission: one run of a workflow, from its two documents to the step jobs
// waiting in the queue.
//
// submit_workflow registers the definition once per (name, version) (or
// reuses the one registered with an equal graph), creates the run, writes a
// node per step and enqueues the job of every step that runs now (neither
// deferred nor a cache hit), each depending on its predecessors' jobs, so
// that the ordinary scheduler runs the steps in graph order.
//
// The order of its store calls, about six whatever the step count:
//   1. every check, before anything is written: the DAG loads; every key of
//      step_metadata, node_payloads, cache_hit_nodes and every deferred name
//      is a step of the graph; each step that runs now has its settings and
//      payload and follows no deferred step; a parent run is one the store
//      sees (on every store alike: a refusal, never a dangling link). The
//      values themselves (names, numbers, expressions, the trace context)
//      are the binding's to check before it calls;
//   2. the definition: found, or created; a creation that loses a race for
//      the same (name, version) reads the winner and reuses it when equal;
//   3. the run, pending, with its trace context: the request's, else its
//      parent run's (a DAG without steps: completed at once, and done);
//   4. all nodes in one insert_nodes transaction, each step that runs now
//      carrying the id its job will get;
//   5. the run running;
//   6. every step job in one gate_enqueue_batch call (one transaction: a
//      dependency may name a job of the same batch), each with that preset
//      id; so a step job never runs before its node exists and its run is
//      running.
// A failure at 3 to 6 undoes the submission (discard_submission: its
// nodes, its run, and the definition when step 2 created it, in one atomic
// step), so a refused submission leaves nothing behind; should the undo
// fail too (the store is down), the failure is logged and what was written
// stays (a running run whose nodes name jobs that never came, which the
// worker's reconciliation fails). Only a fault after the jobs are in (the
// rare relink of a job whose store gave it another id) leaves the run,
// marked failed, with its jobs.
//
// Blocks on the store; call it without the interpreter lock. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/base/core_error.h"
#include "core/events/trace_context.h"
#include "core/records/job.h"
#include "core/records/workflow.h"
#include "core/records/workflow_docs.h"
#include "core/storage/workflow_store.h"

namespace tarvon {

class Storage;

struct WorkflowSubmission {
  std::string name;
  int32_t version = 1;
  std::string dag_bytes;
  StepMetadataMap step_metadata;
  // Step name to the payload of its job.
  std::map<std::string, Bytes, std::less<>> node_payloads;
  // The queue of a step job whose settings name none.
  std::string queue_default = "default";
  std::optional<std::string> params_json;
  // Steps that get a node but no job now.
  std::set<std::string, std::less<>> deferred_node_names;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  // Step name to the result hash taken from an earlier run; such a step is
  // a cache hit even when it is also deferred.
  std::map<std::string, std::string, std::less<>> cache_hit_nodes;
  std::optional<TraceContext> trace_context;
  // The queue's namespace and job defaults, for what a step leaves unset.
  std::optional<std::string> ns;
  int64_t default_timeout_ms = 0;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> enqueued_by;
};

struct SubmittedWorkflow {
  std::string run_id;
  std::string definition_id;
};

// A request the engine refuses: the caller's fault, its text for a
// ValueError.
struct SubmitRefusal {
  std::string message;
};

// Either a refusal or the store's (or the DAG loader's) CoreError.
using SubmitFailure = std::variant<SubmitRefusal, CoreError>;

std::expected<SubmittedWorkflow, SubmitFailure> submit_workflow(const Storage& storage, const WorkflowStore& store,
                                                                const WorkflowSubmission& submission);

}  // namespace tarvon
