// The moves of a submitted workflow: node outcomes and the run's end, gates
// and skips, cancellation of a run tree, fan-out children and deferred node
// jobs, and the start of a node's compensation.
//
// Every function works through the workflow store contract and the storage
// front; its steps are separate store calls (never one transaction), and
// the store's guarded transitions decide the races:
//   - a node takes one outcome: a report settles it only while it is open
//     (settle_node); a repeated or late report changes nothing; the same
//     step moves the run's counts and ends the run after its last open
//     node, so a report reads no other node (a cascade, or a run without
//     counts, reads the run);
//   - a run ends once: finalisation and cancellation are finish_run from the
//     open states, so only the caller whose write changed the run learns its
//     final word; a cancelled or compensating run is never overwritten;
//   - a cascade skips only nodes still pending whose job it could cancel,
//     that have none, or whose job ended without starting (cancelled, or
//     failed with its dependency); a node whose job runs or ran keeps its
//     own report; the cascade's step that closes the run's last open node
//     (its skip, or a settlement of a step that ended unreported) ends the
//     run, as the reconciliation pass's step does, so a caller cut short
//     after any step leaves an ended run or an open node to find;
//   - a fan-out is written (parent and children) before any child job
//     exists, once per parent; a deferred job is linked only to a node
//     without one, before it is enqueued.
//
// Block on the store; call without the interpreter lock. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/workflow.h"
#include "core/storage/workflow_node_verdict.h"
#include "core/storage/workflow_store.h"

namespace tarvon {

class Storage;

// A caller's fault: its text for a ValueError; nothing was written.
struct WorkflowRefusal {
  std::string message;
};
using WorkflowFailure = std::variant<WorkflowRefusal, CoreError>;
template <typename T>
using WorkflowResult = std::expected<T, WorkflowFailure>;


// A node job's outcome as reported.
struct NodeReport {
  std::string job_id;
  bool succeeded = true;
  std::optional<std::string> error;
  // True: a failure skips nothing else (the caller decides).
  bool skip_cascade = false;
  std::optional<std::string> result_hash;
};

// The node reported and, when this report ended the run, its final state.
struct NodeReportOutcome {
  std::string run_id;
  std::string node_name;
  std::optional<WorkflowRunState> final_state;
};

// Refusal "job '{}' not found" when the job is not seen in `ns`; none when
// the job is no node job. A job a run's cancellation ended before it
// started (kRunCancelledError) is no outcome of its node: the report
// finishes that cancellation (cancel_run), and its node is skipped.
WorkflowResult<std::optional<NodeReportOutcome>> mark_node_result(const Storage& storage, const WorkflowStore& store,
                                                                  const std::optional<std::string>& ns,
                                                                  const NodeReport& report);

// The same report for a node already known (a worker read it at dispatch):
// the job is not read; `report.job_id` is not used.
WorkflowResult<NodeReportOutcome> mark_node_outcome(const Storage& storage, const WorkflowStore& store,
                                                    const std::optional<std::string>& ns, const NodeRef& node,
                                                    const NodeReport& report);

// Reports of several known nodes (a worker's reports that arrived
// together): their settlements in one store step (settle_nodes), then what
// each report needs beyond it, as mark_node_outcome. A failed settlement
// step ends the call (its settlements all written or none on SQL, each
// whole on Redis); a report whose own later steps fail does not stop the
// others', and the first such failure is returned. The reconciliation pass
// repairs what a failure left.
struct NodeOutcome {
  NodeRef node;
  NodeReport report;
};
WorkflowResult<void> mark_node_outcomes(const Storage& storage, const WorkflowStore& store,
                                        const std::optional<std::string>& ns, const std::vector<NodeOutcome>& reports);

// A run's cancellation ends its pending step jobs with kRunCancelledError: a
// step job that ended so, never started, is the run's cancellation part
// way, which a report of it (mark_node_result) finishes as cancel_run does.

// The pending nodes of `nodes` whose job could be cancelled, or that have
// none, become skipped: their jobs cancelled in one store step
// (cancel_jobs, in node order, with `reason` when given) and the nodes
// skipped in another (WorkflowStore::skip_pending_nodes). A job the
// cancellation did not end is read and its node settles by its verdict
// (node_verdict), before the skip: skipped, or settled as the job ended
// without its report reaching the node (its worker died, or reports
// nothing); a job a worker holds (running) keeps its node for its own
// report. Each failure is logged and the first returned; when the
// cancellation fails, only the nodes without a job are skipped, and a
// pending job of the others may be left (the same call again ends it).
// With `end` (a failure's cascade), the settlement or skip that closes the
// run's last open node ends the run in its own store step, as `end` says
// (WorkflowStore::skip_pending_nodes_and_end_run, settle_node's end_run):
// the state it ended the run with. A run's cancellation (cancel_run) applies
// the same plan without an end, and also asks the steps a worker holds to
// cancel (request_cancel).
Result<std::optional<WorkflowRunState>> cancel_and_skip_pending_nodes(
    const Storage& storage, const WorkflowStore& store, const std::string& run_id,
    const std::vector<WorkflowNode>& nodes, const std::optional<std::string>& ns,
    const std::optional<std::string>& reason = std::nullopt, const std::optional<RunEnd>& end = std::nullopt);

// The reconciliation pass's step for one open node whose report may never
// come: its job read and judged (node_verdict), the node settled as the
// verdict says. Under an open run (`run_open`) a settlement is the report
// the worker would have made (mark_node_outcome, cascade on; a gone job's
// node fails, and the run ends in that store step when nothing is left
// open), a skip ends the run so too, and a step that a cut cancellation
// ended finishes that cancellation (cancel_run). Under an ended run the node only settles
// (no cascade; the run keeps its state). The verdict's word
// (node_verdict_word): "open" and "pending" changed nothing.
Result<std::string> reconcile_node(const Storage& storage, const WorkflowStore& store,
                                   const std::optional<std::string>& ns, const std::string& run_id,
                                   const std::string& node_name, const std::string& job_id, bool run_open);

// Approved: completed now (no hash); rejected: failed with `error` or
// "rejected". Unguarded.
Result<void> resolve_gate(const WorkflowStore& store, const std::string& run_id, const std::string& node_name,
                          bool approved, const std::optional<std::string>& error);

// The node's job (if any) cancelled, then the node skipped whatever its
// status; a node that does not exist: nothing.
Result<void> skip_node(const Storage& storage, const WorkflowStore& store, const std::optional<std::string>& ns,
                       const std::string& run_id, const std::string& node_name);

// With every node terminal: the run ends completed, or failed ("fan-out
// child failed") when a node failed; the state when this call ended it.
Result<std::optional<WorkflowRunState>> finalize_run_if_terminal(const WorkflowStore& store,
                                                                 const std::string& run_id);

// The run and its open descendants cancelled (depth first; each run once).
// Each run ends first, in a store step of its own (finish_run, from
// pending, running or paused; an ended run keeps its state), so that no
// retry, recovery or hand-back of its steps is made after it; then its
// nodes are read, its pending step jobs cancelled, the steps a worker
// holds asked to cancel, and its nodes skipped or settled, a store step
// each. From the end on the call finishes what it began while the store
// answers: a step whose connection broke is made again on a new one
// (three tries in all, each within its own bound). When the store stops
// answering the call fails with the cut's error, which says what was
// applied as far as the call knows ("at least N of M"), that the run has
// ended, and that the same call again, or a live worker's next
// reconciliation pass, finishes the rest; the jobs ended stay ended with
// kRunCancelledError. When the end's own answer does not come, the error
// says the run may have ended, and the same call settles it. When the
// store refused the end, the call still cancels the run's pending steps as
// far as the store lets it and fails as cut, saying what became of them
// and that the run is still open.
Result<void> cancel_run(const Storage& storage, const WorkflowStore& store, const std::optional<std::string>& ns,
                        const std::string& run_id);

// The job settings of a node job made at run time.
struct NodeJobSettings {
  std::string task_name;
  std::string queue;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
  std::optional<std::string> ns;
  std::optional<int64_t> result_ttl_ms;
};

inline constexpr std::size_t kMaxFanOutChildren = 10000;

// Refusals: lengths differ, over the limit, a payload over the store's
// bound (payload_fault, naming "child_payloads[i]"), a child name not of
// the form "{parent}[...". The parent and its children are written first
// (once per parent: a second expansion is an error and enqueues nothing),
// then the child jobs in one batch. A failed enqueue fails the children. The child
// job ids in child order.
WorkflowResult<std::vector<std::string>> expand_fan_out(const Storage& storage, const WorkflowStore& store,
                                                        const std::string& run_id, const std::string& parent,
                                                        const std::vector<std::string>& child_names,
                                                        const std::vector<Bytes>& child_payloads,
                                                        const NodeJobSettings& settings);
// The refusals of expand_fan_out that need no payload: lengths and limit.
std::optional<WorkflowRefusal> check_fan_out_shape(std::size_t names, std::size_t payloads);

struct FanOutCompletion {
  bool all_succeeded = true;
  std::vector<std::string> child_job_ids;  // in child order: "<parent>[0]", "<parent>[1]", ...
};
// Once per parent, when all of its children (as many as its count) are
// terminal.
Result<std::optional<FanOutCompletion>> check_fan_out_completion(const WorkflowStore& store,
                                                                 const std::string& run_id,
                                                                 const std::string& parent);

// The node's job, linked before it is enqueued; a node that has a job
// already, or does not exist: an error, nothing enqueued. A payload over
// the store's bound is refused (payload_fault, naming "payload") before
// anything is written.
WorkflowResult<std::string> create_deferred_job(const Storage& storage, const WorkflowStore& store,
                                                const std::string& run_id, const std::string& node_name,
                                                const Bytes& payload, const NodeJobSettings& settings);

// Compensation starts once per node (from completed or compensation_failed);
// a refused start leaves `compensation_job_id` as it was and fails with
// "node '{}' in workflow run {} is {}" (or the node's not-found text).
Result<void> start_compensation(const WorkflowStore& store, const std::string& run_id,
                                const std::string& node_name, const std::string& compensation_job_id,
                                int64_t started_at);

}  // namespace tarvon
