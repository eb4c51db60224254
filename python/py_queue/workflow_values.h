// The read-only values the workflow methods of VeZadad return:
// PyWorkflowHandle (a submitted run), PyWorkflowRun (a run without its
// nodes), PyWorkflowRunNode (one node with every field) and
// PyWorkflowRunStatus (a run's state with one entry per node).
//
// Snapshots taken when the method built them: no link to the store, never
// changed, safe to share between threads. Python code cannot construct
// them. All functions need the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/workflow.h"

namespace tarvon::py {

class ClassDef;

struct WorkflowHandleView {
  std::string run_id;
  std::string name;
  std::string definition_id;
};

struct NodeStatusEntry {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> error;
};

struct WorkflowRunStatusView {
  std::string run_id;
  std::string state;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::vector<NodeStatusEntry> nodes;
};

ClassDef& workflow_handle_class();
ClassDef& workflow_run_class();
ClassDef& workflow_run_node_class();
ClassDef& workflow_run_status_class();

// New objects; null with the Python error set.
PyObject* new_workflow_handle(WorkflowHandleView view);
PyObject* new_workflow_run(WorkflowRun run);
PyObject* new_workflow_run_node(WorkflowNode node);
PyObject* new_workflow_run_status(WorkflowRunStatusView view);
// A list of PyWorkflowRun, in order.
PyObject* workflow_run_list(std::vector<WorkflowRun> runs);

}  // namespace tarvon::py
