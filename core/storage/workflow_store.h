// WorkflowStore: the contract of the workflow store, written once.
//
// Definitions, runs and nodes of workflows live in the store the queue uses
// (the SQL body in sqlstore/workflow_store.cc). A caller reaches one through
// the storage front (Storage::workflow_store), never through a backend type.
//
// Visibility. A store opened with a namespace writes it on every run it
// creates and sees only the runs of that namespace and their nodes; one
// opened without sees the runs of every namespace and writes none.
// Definitions belong to no namespace. A run the store does not see behaves
// as a run that does not exist: reads give none or an empty list, run
// updates change nothing and succeed, node updates fail with NodeNotFound,
// node inserts with RunNotFound, guarded transitions answer false.
//
// Nodes are addressed by (run id, node name). Each operation is one atomic
// step: a statement, or one write transaction where it writes several rows
// or checks and writes. Several operations are never one step together.
//
// Counts and order. A run keeps, with its record, how many of its nodes are
// open (not completed, failed, skipped, cache_hit, compensated or
// compensation_failed) and how many failed, and numbers its nodes in the
// order they were inserted. Every operation that inserts a node or changes
// its status moves the counts in the same step, so a node report costs what
// its node touches (the node and its run's counts), never the whole run:
// settle_node settles a node and learns whether the run has nodes left in
// one step. Listings give a run's nodes in insertion order on every store
// (nodes that an earlier version wrote, without a number, come first, in
// the order of their ids).
//
// Failures: CoreError::Storage (the database's message; a unique-key
// violation keeps its mark) and CoreError::Pool as for the job store; the
// workflow errors of records/workflow.h as CoreError::other; a stored step
// metadata document that cannot be read as CoreError::Serialization
// "failed to deserialize step_metadata: {}".
//
// Thread-safe; copies of the handle share the store's connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/workflow.h"

namespace tarvon {

// The run listings' filters.
struct WorkflowRunQuery {
  // Runs of every version of this definition name.
  std::optional<std::string> definition_name;
  std::optional<WorkflowRunState> state;
};

// A page cursor: the (created_at, id) of the last run of the previous page.
using WorkflowRunCursor = std::pair<int64_t, std::string>;

// How a node settles (settle_node): completed with its instant and result
// hash, or failed with its error; with `end_run`, the run ends in the same
// step when this node was its last open one.
struct NodeSettlement {
  bool succeeded = true;
  int64_t completed_at = 0;                 // written when succeeded
  std::optional<std::string> result_hash;   // written when succeeded (absent clears it)
  std::string error;                        // written when failed
  bool end_run = false;
  std::optional<std::string> run_error;     // the run's error when it ends failed
};

// What settle_node did.
struct NodeSettled {
  // Whether the node changed (false: it was not open, or is not seen).
  bool settled = false;
  // The run's open nodes after the step: those not completed, failed,
  // skipped, cache_hit, compensated or compensation_failed. None when the
  // run keeps no counts (a run an earlier version wrote and never counted):
  // the caller then reads the run's nodes to learn it.
  std::optional<int64_t> open_left;
  // The state the step ended the run with (end_run, no open node left, the
  // run pending or running): failed when this node or another of the run
  // failed, else completed.
  std::optional<WorkflowRunState> run_ended;
};

// One settlement of settle_nodes.
struct NodeToSettle {
  std::string run_id;
  std::string node_name;
  NodeSettlement settlement;
};

// How a skip that closes a run's last open node ends the run
// (skip_pending_nodes_and_end_run), by the rule of settle_node's end_run:
// from pending or running, failed when a node of the run failed (with
// `error`), else completed, at `completed_at`.
struct RunEnd {
  int64_t completed_at = 0;
  std::optional<std::string> error;  // the run's error when it ends failed
};

// What skip_pending_nodes_and_end_run did.
struct NodesSkipped {
  int64_t skipped = 0;
  // The run's open nodes after the step, as NodeSettled's open_left: none
  // for a run without counts (or not seen).
  std::optional<int64_t> open_left;
  // The state the step ended the run with (no open node left after the
  // skip, the run pending or running).
  std::optional<WorkflowRunState> run_ended;
};

// A page of the walk over the open nodes of running runs
// (list_stranded_nodes).
struct StrandedNode {
  std::string run_id;
  std::string node_name;
  std::string job_id;
};
struct StrandedNodesPage {
  // The walked nodes whose job is not live: no job of that id is pending,
  // running or failed (a failed job is on its way to a retry or its end).
  // Each such node's step has ended (or its job is gone, or not yet
  // enqueued): its report is the one to make, or to judge, from the job.
  std::vector<StrandedNode> nodes;
  // Where the next page goes on (the store's own text, given back as
  // `after`); none when this page reached the walk's end.
  std::optional<std::string> next;
};

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;

  // The namespace the store was opened with.
  virtual const std::optional<std::string>& ns() const = 0;

  // ---- Definitions (no namespace). ----

  // With a version: that one; without: the highest version of the name.
  virtual Result<std::optional<WorkflowDefinition>> get_definition_by_name(const std::string& name,
                                                                           std::optional<int32_t> version) const = 0;
  // Stores dag_data as given and the steps as the step-metadata document; a
  // second definition of one (name, version) fails (CoreError::Storage,
  // unique-violation mark) and leaves the first as it was.
  virtual Result<void> create_definition(const WorkflowDefinition& definition) const = 0;
  virtual Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const = 0;

  // ---- Runs. ----

  // Stores the run with the store's namespace. With a namespace, a run that
  // names a parent the store does not see is refused with "parent workflow
  // run not found: {}" and nothing is written; without one, any parent id is
  // stored as given.
  virtual Result<void> create_run(const WorkflowRun& run) const = 0;
  virtual Result<std::optional<WorkflowRun>> get_run(const std::string& id) const = 0;
  // Newest first (created_at, then id, both descending), `offset` skipped, at
  // most `limit` (0: none).
  virtual Result<std::vector<WorkflowRun>> list_runs(const WorkflowRunQuery& query, int64_t limit,
                                                     int64_t offset) const = 0;
  // The same order, strictly after `cursor` when given.
  virtual Result<std::vector<WorkflowRun>> list_runs_after(const WorkflowRunQuery& query, int64_t limit,
                                                           const std::optional<WorkflowRunCursor>& cursor) const = 0;
  // The runs naming `parent_run_id` as their parent, in no fixed order.
  virtual Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const = 0;
  // Plain overwrites (last writer wins); an absent error clears the stored
  // one. A run the store does not see: nothing changes, no error.
  virtual Result<void> set_run_state(const std::string& run_id, WorkflowRunState state,
                                     const std::optional<std::string>& error) const = 0;
  virtual Result<void> set_run_completed_at(const std::string& run_id, int64_t completed_at) const = 0;
  // Guarded: state, error (absent clears it) and completed_at in one write,
  // only while the run's state is one of `from` (finalising names pending
  // and running; cancelling adds paused). Whether it changed the run: of
  // several callers racing on one run, exactly one gets true.
  virtual Result<bool> finish_run(const std::string& run_id, WorkflowRunState state,
                                  const std::optional<std::string>& error, int64_t completed_at,
                                  const std::vector<WorkflowRunState>& from) const = 0;

  // Undoes a submission that could not finish, in one atomic step: the
  // nodes of `run_id` and the run itself (when the store sees it), and,
  // when given, the definition `definition_id` the submission created,
  // unless a run names it by then. None of them need exist.
  virtual Result<void> discard_submission(const std::string& run_id,
                                          const std::optional<std::string>& definition_id) const = 0;

  // ---- Nodes. ----

  // The node's run must be seen (RunNotFound otherwise). A second node of
  // one (run, name) fails with a storage error.
  virtual Result<void> insert_node(const WorkflowNode& node) const = 0;
  // All or nothing: each distinct run checked once, in list order (the first
  // not seen: RunNotFound); then every node, or none when one insert fails.
  virtual Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) const = 0;
  virtual Result<std::optional<WorkflowNode>> get_node(const std::string& run_id,
                                                       const std::string& node_name) const = 0;
  // In insertion order.
  virtual Result<std::vector<WorkflowNode>> list_run_nodes(const std::string& run_id) const = 0;
  // The nodes whose name begins with `prefix`, character for character and
  // with letter case ("%" and "_" are plain characters); insertion order.
  virtual Result<std::vector<WorkflowNode>> list_nodes_with_prefix(const std::string& run_id,
                                                                   const std::string& prefix) const = 0;

  // Unguarded node updates, for callers that decide a node's fate
  // themselves: any status may be overwritten. NodeNotFound when the node
  // does not exist or its run is not seen.
  virtual Result<void> set_node_job_id(const std::string& run_id, const std::string& node_name,
                                       const std::string& job_id) const = 0;
  virtual Result<void> set_node_status(const std::string& run_id, const std::string& node_name,
                                       WorkflowNodeStatus status) const = 0;
  // running, started_at.
  virtual Result<void> set_node_running(const std::string& run_id, const std::string& node_name,
                                        int64_t started_at) const = 0;
  // fan_out_count and running.
  virtual Result<void> set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                              int32_t count) const = 0;
  // completed, completed_at, result_hash (absent clears it).
  virtual Result<void> complete_node(const std::string& run_id, const std::string& node_name, int64_t completed_at,
                                     const std::optional<std::string>& result_hash) const = 0;
  // failed, error.
  virtual Result<void> fail_node(const std::string& run_id, const std::string& node_name,
                                 const std::string& error) const = 0;
  // Unless the node is completed, failed, skipped or cache_hit: completed
  // with completed_at (the error left as it is), or failed with the error
  // ("fan-out child failed" when none is given; completed_at left as it is).
  // Whether the node changed; a missing node or unseen run answers false.
  virtual Result<bool> record_fan_out_child_outcome(const std::string& run_id, const std::string& node_name,
                                                    bool succeeded, const std::optional<std::string>& error,
                                                    int64_t completed_at) const = 0;
  // compensating, compensation_job_id, compensation_started_at.
  virtual Result<void> set_node_compensating(const std::string& run_id, const std::string& node_name,
                                             const std::string& compensation_job_id,
                                             int64_t compensation_started_at) const = 0;
  // compensated, compensation_completed_at.
  virtual Result<void> set_node_compensated(const std::string& run_id, const std::string& node_name,
                                            int64_t compensation_completed_at) const = 0;
  // compensation_failed, compensation_completed_at, compensation_error.
  virtual Result<void> set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                                    int64_t compensation_completed_at,
                                                    const std::string& compensation_error) const = 0;

  // Guarded node transitions. Each is one statement or one transaction and
  // answers whether it changed anything; false leaves everything as it
  // was (also for a missing node or a run not seen). Of callers racing on
  // one node, exactly one gets true.

  // The one operation a node report needs. Completed or failed (as the
  // NodeSettlement writes), only from pending, running or waiting_approval;
  // the run's counts move with it; with `end_run` and no open node left, the
  // run ends (state, run_error when failed, completed_at = the settlement's
  // instant) from pending or running. One step: it reads and writes the
  // node and its run's record, whatever the run's size. NodeSettled says
  // what changed; a node not open, missing or unseen changes nothing
  // (settled false, no counts read).
  virtual Result<NodeSettled> settle_node(const std::string& run_id, const std::string& node_name,
                                          const NodeSettlement& settlement) const = 0;
  // Several settlements, each as settle_node, in list order, as one step (a
  // worker's reports that arrived together): on the SQL stores one
  // transaction, on Redis one exchange in which each settlement is one
  // script. The answers in list order; a failure answers none of them (on
  // the SQL stores nothing is written; on Redis the settlements before the
  // failing one may stand, each whole).
  virtual Result<std::vector<NodeSettled>> settle_nodes(const std::vector<NodeToSettle>& batch) const = 0;
  // Skipped, only from pending.
  virtual Result<bool> skip_pending_node(const std::string& run_id, const std::string& node_name) const = 0;
  // The listed nodes of the run that are pending become skipped, as
  // skip_pending_node for each, in one step (on the SQL stores one
  // transaction of a statement per chunk of names; on Redis one script).
  // The number skipped.
  virtual Result<int64_t> skip_pending_nodes(const std::string& run_id,
                                             const std::vector<std::string>& node_names) const = 0;
  // skip_pending_nodes, and in the same step the run's end by `end` when
  // the run's counts then leave no node of it open (a run without counts is
  // not ended: its caller reads its nodes). A failure's cascade skips so the
  // nodes after the failed one, and the reconciliation pass a node whose
  // step never ran: the step that closes the run's last open node ends the
  // run, as a settlement with end_run does, so no cut between the skip and a
  // later end leaves a running run with no open node.
  virtual Result<NodesSkipped> skip_pending_nodes_and_end_run(const std::string& run_id,
                                                              const std::vector<std::string>& node_names,
                                                              const RunEnd& end) const = 0;
  // Once per parent: while the parent is open (pending, running or
  // waiting_approval) and has no fan-out count, it becomes running with
  // `count` and the `children` (nodes of the parent's run) are written, in
  // one transaction. Nothing is written otherwise, nor when a child's name
  // already exists in the run.
  virtual Result<bool> start_fan_out(const std::string& run_id, const std::string& parent_name, int32_t count,
                                     const std::vector<WorkflowNode>& children) const = 0;
  // Sets the job id only on a node that has none.
  virtual Result<bool> link_node_job(const std::string& run_id, const std::string& node_name,
                                     const std::string& job_id) const = 0;
  // compensating, compensation_job_id, compensation_started_at, only from
  // completed or compensation_failed.
  virtual Result<bool> start_node_compensation(const std::string& run_id, const std::string& node_name,
                                               const std::string& compensation_job_id,
                                               int64_t compensation_started_at) const = 0;

  // One page of the walk over the open nodes (pending, running or
  // waiting_approval, with a job id) of the running runs the store sees, from
  // `after` (none: from the walk's start), about `limit` nodes walked (a
  // store may count the nodes it passes over in a run, ended ones too, and
  // may finish a read step of its own past `limit`: Redis reads a small
  // run's node set whole). It
  // finds the nodes whose report never came without reading each node's job
  // one call at a time: a page is one read step (one script on Redis; on the
  // SQL stores a statement, and one for the jobs of the nodes it found), in
  // which a node whose job is live costs a lookup. A node open through a
  // whole round (from the start to a page with no next) is walked in it at
  // least once; one made or ended while the round goes on may be missed until
  // the next. A cursor the store cannot read starts the walk again. Reads
  // only.
  virtual Result<StrandedNodesPage> list_stranded_nodes(const std::optional<std::string>& after,
                                                        int64_t limit) const = 0;
};

}  // namespace tarvon
