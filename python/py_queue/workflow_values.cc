/*
 * Wraps native workflow records as read-only Python objects: a submission handle, a run, a node
 * and a status snapshot. While the module loads, the registrars attach a table of attributes and a
 * repr to each of the four classes. Later a `new_...` function moves a record into a fresh
 * object's `Cell`, and from then on the object owns it. An attribute read goes through
 * `read_attr`, which takes the record from the cell and converts one member, so Python values are
 * made anew on each access. The objects do not go back to the store and therefore show the state
 * at the time of the query.
 */
#include "python/py_queue/workflow_values.h"

#include <string>
#include <utility>

#include "python/py/cell.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

// A plain function pointer, because it has to fit into the single `void*` that Python passes back
// to a getter. A lambda used as a reader can therefore capture nothing.
template <typename T>
using Reader = PyObject* (*)(const T&);

// `name` and `doc` are kept as bare pointers in Python's getter table, so they must point to text
// that lives as long as the class, such as string literals.
template <typename T>
struct Attr {
  const char* name;
  Reader<T> read;
  const char* doc;
};

// The closure of each attribute is its Reader.
template <typename T>
PyObject* read_attr(PyObject* self, void* closure) {
  // The cast is valid only if `closure` was made from a `Reader` of the same `T`. `attr_group`
  // ensures this by filling in the getter and the closure from one type.
  return reinterpret_cast<Reader<T>>(closure)(Cell<T>::of(self)->value());
}

// Copies the pointers out of `attrs` into the group, so the array itself may be a local, as in
// `status_group`. The array's length is deduced, so a new row needs no count to be updated.
template <typename T, size_t N>
MethodGroup attr_group(const Attr<T> (&attrs)[N], reprfunc repr) {
  MethodGroup g;
  g.order = 0;
  for (const Attr<T>& a : attrs) {
    // The null in third place is the setter: assigning to the attribute from Python raises
    // `AttributeError`.
    g.getset.push_back(PyGetSetDef{a.name, read_attr<T>, nullptr, a.doc, reinterpret_cast<void*>(a.read)});
  }
  g.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};
  return g;
}

// An absent value becomes `None`, which keeps it distinct from an empty string.
PyObject* opt_text(const std::optional<std::string>& v) {
  return py_optional(v, [](const std::string& s) { return py_str(s); });
}
// A template because the optional integers of the records need not share one width.
template <typename N>
PyObject* opt_int(const std::optional<N>& v) {
  return py_optional(v, [](N n) { return py_int(n); });
}

// `expr` is pasted into a captureless lambda whose parameter is named `v`, so each row must refer
// to the record by that name. For example, a row with `py_str(v.id)` becomes a function that takes
// a run and returns its id as a Python string.
#define ATTR(T, attr, expr, doc) \
  Attr<T> { attr, [](const T& v) -> PyObject* { return expr; }, doc }

// ---- PyWorkflowHandle ----

PyObject* handle_repr(PyObject* self) {
  const auto& h = Cell<WorkflowHandleView>::of(self)->value();
  // For run "r1" of workflow "etl" this gives PyWorkflowHandle(run_id='r1', name='etl').
  return py_str("PyWorkflowHandle(run_id='" + h.run_id + "', name='" + h.name + "')");
}

const Attr<WorkflowHandleView> kHandleAttrs[] = {
    ATTR(WorkflowHandleView, "run_id", py_str(v.run_id), "Id of the run the submission created."),
    ATTR(WorkflowHandleView, "name", py_str(v.name), "The workflow name given to `submit_workflow`."),
    ATTR(WorkflowHandleView, "definition_id", py_str(v.definition_id),
         "Id of the definition the run belongs to (new or reused)."),
};

// Has to stay below its table: objects in one file are initialized from top to bottom, and
// `attr_group` reads the table right here.
const GroupRegistrar kHandleGroup(workflow_handle_class(), attr_group(kHandleAttrs, handle_repr));

// ---- PyWorkflowRun ----

PyObject* run_repr(PyObject* self) {
  const auto& r = Cell<WorkflowRun>::of(self)->value();
  return py_str("PyWorkflowRun(id='" + r.id + "', state='" + std::string(run_state_text(r.state)) + "')");
}

// The cell holds the store's own record, so the state is still an enum and is turned into its word
// on each read. The status snapshot differs in that it holds the word already.
const Attr<WorkflowRun> kRunAttrs[] = {
    ATTR(WorkflowRun, "id", py_str(v.id), "The run id."),
    ATTR(WorkflowRun, "definition_id", py_str(v.definition_id), "The id of the definition that runs."),
    ATTR(WorkflowRun, "state", py_str(run_state_text(v.state)),
         "The run state: \"pending\", \"running\", \"paused\", \"completed\", \"completed_with_failures\",\n"
         "\"failed\", \"cancelled\", \"compensating\", \"compensated\" or \"compensation_failed\"."),
    ATTR(WorkflowRun, "params", opt_text(v.params), "The run parameters JSON text given at submission, or `None`."),
    ATTR(WorkflowRun, "started_at", opt_int(v.started_at), "When the run started, in ms since the Unix epoch."),
    ATTR(WorkflowRun, "completed_at", opt_int(v.completed_at),
         "When the run ended, in ms since the Unix epoch; `None` while it has not."),
    ATTR(WorkflowRun, "error", opt_text(v.error), "The run's error text, or `None`."),
    ATTR(WorkflowRun, "parent_run_id", opt_text(v.parent_run_id), "The parent run of a sub-workflow run, or `None`."),
    ATTR(WorkflowRun, "parent_node_name", opt_text(v.parent_node_name),
         "The parent run's node that spawned this run, or `None`."),
    ATTR(WorkflowRun, "created_at", py_int(v.created_at), "When the run was submitted, in ms since the Unix epoch."),
};

const GroupRegistrar kRunGroup(workflow_run_class(), attr_group(kRunAttrs, run_repr));

// ---- PyWorkflowRunNode ----

PyObject* node_repr(PyObject* self) {
  const auto& n = Cell<WorkflowNode>::of(self)->value();
  return py_str("PyWorkflowRunNode(node_name='" + n.node_name + "', status='" +
                std::string(node_status_text(n.status)) + "')");
}

// The compensation fields are kept apart from the node's own job, times and error, so a node that
// was compensated still shows how its original work went.
const Attr<WorkflowNode> kNodeAttrs[] = {
    ATTR(WorkflowNode, "node_name", py_str(v.node_name), "The node (step) name."),
    ATTR(WorkflowNode, "status", py_str(node_status_text(v.status)),
         "The node status: \"pending\", \"running\", \"completed\", \"failed\", \"skipped\",\n"
         "\"waiting_approval\", \"cache_hit\", \"compensating\", \"compensated\" or \"compensation_failed\"."),
    ATTR(WorkflowNode, "job_id", opt_text(v.job_id), "The node's job, or `None`."),
    ATTR(WorkflowNode, "result_hash", opt_text(v.result_hash), "Hash of the node's result as recorded, or `None`."),
    ATTR(WorkflowNode, "fan_out_count", opt_int(v.fan_out_count), "Number of fan-out children, or `None`."),
    ATTR(WorkflowNode, "started_at", opt_int(v.started_at), "When the node started, in ms, or `None`."),
    ATTR(WorkflowNode, "completed_at", opt_int(v.completed_at), "When the node ended, in ms, or `None`."),
    ATTR(WorkflowNode, "error", opt_text(v.error), "The node's failure text, or `None`."),
    ATTR(WorkflowNode, "compensation_job_id", opt_text(v.compensation_job_id), "The compensation job, or `None`."),
    ATTR(WorkflowNode, "compensation_started_at", opt_int(v.compensation_started_at),
         "When compensation started, in ms, or `None`."),
    ATTR(WorkflowNode, "compensation_completed_at", opt_int(v.compensation_completed_at),
         "When compensation ended, in ms, or `None`."),
    ATTR(WorkflowNode, "compensation_error", opt_text(v.compensation_error),
         "The compensation's failure text, or `None`."),
};

const GroupRegistrar kNodeGroup(workflow_run_node_class(), attr_group(kNodeAttrs, node_repr));

// ---- PyWorkflowRunStatus ----

PyObject* status_repr(PyObject* self) {
  const auto& s = Cell<WorkflowRunStatusView>::of(self)->value();
  // Shows only the number of nodes, for example nodes=3, so the text stays short for a large run.
  return py_str("PyWorkflowRunStatus(run_id='" + s.run_id + "', state='" + s.state +
                "', nodes=" + std::to_string(s.nodes.size()) + ")");
}

// Builds new dicts on every call, so a caller may change the result without affecting the
// snapshot. The unnamed second parameter is required by the calling convention and carries nothing
// for a method without arguments.
PyObject* node_statuses(PyObject* self, PyObject*) {
  return guarded([self]() -> PyObject* {
    const auto& s = Cell<WorkflowRunStatusView>::of(self)->value();
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    for (const NodeStatusEntry& n : s.nodes) {
      Ref entry = Ref::steal(PyDict_New());
      if (!entry) return nullptr;
      Ref status = Ref::steal(py_str(n.status));
      Ref job = Ref::steal(opt_text(n.job_id));
      Ref error = Ref::steal(opt_text(n.error));
      // Checked before any of the three is stored, since the dict calls below need valid objects.
      // A missing job or error is `None` here, not null, so it passes.
      if (!status || !job || !error) return nullptr;
      // Each entry gets all three keys even when a value is `None`, so callers can index them
      // without testing for presence. The dict takes its own references.
      if (PyDict_SetItemString(entry.get(), "status", status.get()) < 0 ||
          PyDict_SetItemString(entry.get(), "job_id", job.get()) < 0 ||
          PyDict_SetItemString(entry.get(), "error", error.get()) < 0) {
        return nullptr;
      }
      Ref key = Ref::steal(py_str(n.node_name));
      // Keyed by node name: if a name occurred twice, the later entry would replace the earlier
      // one.
      if (!key || PyDict_SetItem(out.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

// A function rather than a bare `attr_group` call, because this class also has a method to add to
// the group before it is registered.
MethodGroup status_group() {
  const Attr<WorkflowRunStatusView> attrs[] = {
      ATTR(WorkflowRunStatusView, "run_id", py_str(v.run_id), "The run id."),
      ATTR(WorkflowRunStatusView, "state", py_str(v.state), "The run state word."),
      ATTR(WorkflowRunStatusView, "started_at", opt_int(v.started_at), "When the run started, in ms, or `None`."),
      ATTR(WorkflowRunStatusView, "completed_at", opt_int(v.completed_at), "When the run ended, in ms, or `None`."),
      ATTR(WorkflowRunStatusView, "error", opt_text(v.error), "The run's error text, or `None`."),
  };
  MethodGroup g = attr_group(attrs, status_repr);
  g.methods = {PyMethodDef{"node_statuses", node_statuses, METH_NOARGS,
                           "node_statuses($self, /)\n--\n\n"
                           "Per-node status as a dict: node name to a dict of \"status\", \"job_id\" and \"error\"."}};
  return g;
}

const GroupRegistrar kStatusGroup(workflow_run_status_class(), status_group());

#undef ATTR

}  // namespace

// Created on the first call, so a registrar can use it during static initialization whatever order
// the files are initialized in. It is allocated with `new` and not deleted, so it stays valid
// while the process shuts down. The size and the `dealloc` must name the same type that
// `new_workflow_handle` stores.
ClassDef& workflow_handle_class() {
  static ClassDef* cls = new ClassDef("PyWorkflowHandle", "Opaque handle returned from `VeZadad::submit_workflow`.",
                                      nullptr, cell_size<WorkflowHandleView>(), Cell<WorkflowHandleView>::dealloc);
  return *cls;
}

ClassDef& workflow_run_class() {
  static ClassDef* cls =
      new ClassDef("PyWorkflowRun", "One workflow run, without its nodes (`get_workflow_run_detail` has them).",
                   nullptr, cell_size<WorkflowRun>(), Cell<WorkflowRun>::dealloc);
  return *cls;
}

// The cell holds the full `WorkflowNode`, so a new attribute needs only a row in `kNodeAttrs`.
ClassDef& workflow_run_node_class() {
  static ClassDef* cls =
      new ClassDef("PyWorkflowRunNode", "One node of a workflow run, compensation fields included.", nullptr,
                   cell_size<WorkflowNode>(), Cell<WorkflowNode>::dealloc);
  return *cls;
}

ClassDef& workflow_run_status_class() {
  static ClassDef* cls =
      new ClassDef("PyWorkflowRunStatus", "Snapshot of a workflow run's state and per-node status.", nullptr,
                   cell_size<WorkflowRunStatusView>(), Cell<WorkflowRunStatusView>::dealloc);
  return *cls;
}

// These take the record by value and move it on, so a caller that is done with its copy can pass
// it with `std::move` and avoid copying the strings. The result is a new reference, or null with
// an exception set.
PyObject* new_workflow_handle(WorkflowHandleView view) { return new_object(workflow_handle_class(), std::move(view)); }
PyObject* new_workflow_run(WorkflowRun run) { return new_object(workflow_run_class(), std::move(run)); }
PyObject* new_workflow_run_node(WorkflowNode node) { return new_object(workflow_run_node_class(), std::move(node)); }
PyObject* new_workflow_run_status(WorkflowRunStatusView view) {
  return new_object(workflow_run_status_class(), std::move(view));
}

// Consumes the vector: each run is moved into its Python object. An empty vector gives an empty
// list, not `None`.
PyObject* workflow_run_list(std::vector<WorkflowRun> runs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(runs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < runs.size(); ++i) {
    PyObject* run = new_workflow_run(std::move(runs[i]));
    // Returning here drops the part-filled list, which releases the runs already placed in it.
    if (run == nullptr) return nullptr;
    // The list takes over the reference to `run`, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), run);
  }
  return list.release();
}

}  // namespace tarvon::py
