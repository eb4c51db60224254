// The workflow statements over workflow_definitions, workflow_runs and
// workflow_nodes.
//
// Scope: definitions belong to no namespace. With a namespace, every
// statement on runs carries namespace = ?, and every statement on nodes
// carries EXISTS (SELECT 1 FROM workflow_runs WHERE id = run_id AND
// namespace = ?): the test is part of the one statement, so there is no
// window between a check and the write. Without one, no term is written and
// every run is seen.
//
// States and statuses are bound as their stored texts; the guarded updates
// carry the statuses they may leave from as a bound list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/workflow.h"
#include "core/sql/row_view.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

using OptNs = std::optional<std::string>;

struct WorkflowDefinitionRow {
  std::string id;
  std::string name;
  int32_t version = 1;
  std::string dag_data;  // bytes
  std::string step_metadata;
  int64_t created_at = 0;
};

// A run's and a node's rows are the records themselves (their
// descriptions, core/records/workflow.h, name the columns).
using WorkflowRunRow = WorkflowRun;
using WorkflowNodeRow = WorkflowNode;

// ---- Definitions. ----

// id, name, version, dag_data, step_metadata, created_at.
std::vector<Expr> workflow_definitions_select_columns();
Result<WorkflowDefinitionRow> workflow_definition_row_from_row(const RowView& row);
// The definition of that name and version, or without a version the one of
// the highest version. Binds: name, [version], 1.
Select workflow_definition_by_name_select(const std::string& name, std::optional<int32_t> version);
// Binds: id, 1.
Select workflow_definition_by_id_select(const std::string& id);
// A plain insert: a second (name, version) breaks the unique index.
Insert workflow_definition_insert(const WorkflowDefinitionRow& row);

// ---- Runs. ----

// The twelve run fields in WorkflowRun order (namespace is never read back).
std::vector<Expr> workflow_runs_select_columns();
Result<WorkflowRunRow> workflow_run_row_from_row(const RowView& row);

// The listings' filters: runs of any version of a definition name, runs in
// a state (its stored text).
struct WorkflowRunFilter {
  std::optional<std::string> definition_name;
  std::optional<std::string> state;
};

// Binds: id, [namespace], 1.
Select workflow_run_by_id_select(const std::string& id, const OptNs& ns);
// SELECT 1 of a run the scope sees. Binds: id, [namespace], 1.
Select workflow_run_seen_select(const std::string& id, const OptNs& ns);
// Newest first (created_at DESC, id DESC). Binds: [name], [state],
// [namespace], limit, offset.
Select workflow_runs_page_select(const WorkflowRunFilter& filter, const OptNs& ns, int64_t limit, int64_t offset);
// The same order, strictly after the cursor (created_at, id) when given.
// Binds: [name], [state], [namespace], [c, c, k], limit.
Select workflow_runs_after_select(const WorkflowRunFilter& filter, const OptNs& ns, int64_t limit,
                                  const std::optional<std::pair<int64_t, std::string>>& cursor);
// Binds: parent id, [namespace].
Select workflow_child_runs_select(const std::string& parent_run_id, const OptNs& ns);
// The row with the store's namespace (NULL without one).
Insert workflow_run_insert(const WorkflowRunRow& row, const OptNs& ns);
// SET state, error. Binds: state, error, id, [namespace].
Update workflow_run_state_update(const std::string& id, const OptNs& ns, const std::string& state,
                                 const std::optional<std::string>& error);
// SET completed_at. Binds: completed_at, id, [namespace].
Update workflow_run_completed_at_update(const std::string& id, const OptNs& ns, int64_t completed_at);
// SET state, error, completed_at only while the state is one of `from`.
// Binds: state, error, completed_at, id, [namespace], from.
Update workflow_run_finish_update(const std::string& id, const OptNs& ns, const std::string& state,
                                  const std::optional<std::string>& error, int64_t completed_at,
                                  std::vector<std::string> from);

// ---- A run's counts (open and failed nodes, the last node number). ----

// SET open_nodes = 0, failed_nodes = 0, node_seq = 0: a run counted from
// its creation. Binds: id.
Update workflow_run_counts_start(const std::string& id);
// Each count moved by its delta; a count that is NULL (a run an earlier
// version wrote) stays NULL. Binds: open, failed, seq, id.
Update workflow_run_counts_update(const std::string& id, int64_t open, int64_t failed, int64_t seq);
// open_nodes, failed_nodes, node_seq. Binds: id, 1.
Select workflow_run_counts_select(const std::string& id);
// A run's state, its row held (FOR UPDATE on PostgreSQL) until the
// transaction ends: a step's retry decided on it and the run's end cannot
// pass each other. No namespace term: the step's job names the run.
// Binds: id, 1.
Select workflow_run_state_held_select(const std::string& id);

// ---- Nodes. ----

// The fourteen node fields in WorkflowNode order.
std::vector<Expr> workflow_nodes_select_columns();
Result<WorkflowNodeRow> workflow_node_row_from_row(const RowView& row);

// Binds: run id, node name, [namespace], 1.
Select workflow_node_select(const std::string& run_id, const std::string& node_name, const OptNs& ns);
// In insertion order: position (none first), then id. Binds: run id,
// [namespace].
Select workflow_run_nodes_select(const std::string& run_id, const OptNs& ns);
// Names that begin with `prefix`, character for character. Binds: run id,
// prefix, prefix, [namespace].
Select workflow_nodes_prefix_select(const std::string& run_id, const std::string& prefix, const OptNs& ns);
// COUNT(*) of the run's nodes so named. Binds: run id, the names, [namespace].
Select workflow_nodes_named_count_select(const std::string& run_id, std::vector<std::string> names,
                                         const OptNs& ns);
// The node's status, the row held (PostgreSQL: FOR UPDATE) until the
// transaction ends. Binds: run id, node name, [namespace], 1.
Select workflow_node_status_select(const std::string& run_id, const std::string& node_name, const OptNs& ns);
// The open nodes (pending, running, waiting_approval) with a job id of the
// running runs the scope sees, strictly after (run id, node name) when a
// cursor is given, in (run id, node name) order, at most `limit`: run_id,
// node_name, job_id. Driven from the runs' state index (the namespace is
// tested unindexed), each run's nodes read by their key. Binds: "running",
// [namespace], the statuses, [c, c, k], limit.
Select workflow_open_nodes_of_running_select(const OptNs& ns, int64_t limit,
                                            const std::optional<std::pair<std::string, std::string>>& cursor);
// The node with its number in the run (none: no number).
Insert workflow_node_insert(const WorkflowNodeRow& row, std::optional<int64_t> position);

// One node update: `set` on the node (run id, node name) the scope sees,
// and, when `from` is given, only while its status is one of them.
// Binds: the values of `set`, run id, node name, [from], [namespace].
struct WorkflowNodeChange {
  std::vector<Assignment> set;
  std::optional<std::vector<std::string>> from;
  bool not_from = false;  // `from` lists the statuses it may NOT leave from
  bool only_without_job = false;  // job_id IS NULL
  bool only_without_fan_out = false;  // fan_out_count IS NULL
};
Update workflow_node_update(const std::string& run_id, const std::string& node_name, const OptNs& ns,
                            WorkflowNodeChange change);
// The listed nodes of the run (one chunk of names) still pending become
// skipped. Binds: "skipped", run id, the names, "pending", [namespace].
Update workflow_nodes_skip_pending_update(const std::string& run_id, std::vector<std::string> names, const OptNs& ns);

// ---- Undoing a submission. ----

// The run's nodes the scope sees. Binds: run id, [namespace].
Delete workflow_run_nodes_delete(const std::string& run_id, const OptNs& ns);
// The run, when the scope sees it. Binds: id, [namespace].
Delete workflow_run_delete(const std::string& id, const OptNs& ns);
// The definition, only while no run names it. Binds: id.
Delete workflow_unused_definition_delete(const std::string& id);

// The SET lists of the node operations.
Assignment set_text(Column c, const std::string& v);
Assignment set_opt_text(Column c, const std::optional<std::string>& v);
Assignment set_int64(Column c, int64_t v);
Assignment set_int32(Column c, int32_t v);

}  // namespace tarvon::sql
