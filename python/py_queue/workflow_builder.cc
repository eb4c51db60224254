// PyWorkflowBuilder: a workflow graph described step by step in memory, and
// its two documents for VeZadad.submit_workflow.
//
// add_step checks its whole step before it changes anything: a step that is
// refused (a value the workflow checks refuse, its name taken, a predecessor
// unknown, or itself) leaves the builder exactly as it was, so the name can be added again and serialize
// never writes a node without settings. Every edge add_step makes ends at
// the step being added, which has no successor yet, so naming itself is the
// only cycle it can meet.
//
// Holds the interpreter lock throughout; add_step borrows the object
// exclusively, the readers share it (a conflict raises the borrow error).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text_forms.h"
#include "core/records/workflow.h"
#include "core/records/workflow_docs.h"
#include "python/log_bridge.h"
#include "python/py/binder.h"
#include "python/py/cell.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_queue/workflow_builder.h"
#include "python/py_queue/workflow_checks.h"

namespace tarvon::py {
namespace {

// The four members describe one set of steps and must change together: each name in `steps` is
// also in `names` and is a key of `metadata`, and both ends of an edge are in `names`. serialize
// relies on this without checking it again; add_step is what keeps it.
struct WorkflowBuilder {
  std::vector<std::string> steps;  // insertion order
  // Holds the same names as `steps`, for the duplicate and predecessor lookups; `steps` alone
  // keeps the order in which they were added.
  std::set<std::string, std::less<>> names;
  std::vector<DagEdgeRecord> edges;  // insertion order
  StepMetadataMap metadata;
};

using BuilderCell = Cell<WorkflowBuilder>;

// The position of a name here is the index add_step passes to extract (`queue` is 3, `condition`
// is 11), so a name put in the middle shifts each index after it.
constexpr const char* kAddStepNames[] = {"name",         "task_name",     "after",          "queue",
                                         "max_retries",  "timeout_ms",    "priority",       "args_template",
                                         "kwargs_template", "fan_out",    "fan_in",         "condition"};
const Signature kAddStep{"PyWorkflowBuilder.add_step()", kAddStepNames, 2};
const Signature kNew{"PyWorkflowBuilder.__new__()", {}, 0};

// The refusal of the step's edges, or none.
std::optional<std::string> edge_refusal(const WorkflowBuilder& b, const std::string& name,
                                        const std::vector<std::string>& after) {
  // The first predecessor refused decides the message. The self check has to come before the
  // lookup: the new name is not in `names` yet, so adding "a" with after=["a"] would otherwise be
  // reported as an unknown node instead of a cycle.
  for (const std::string& p : after) {
    const std::string shown = named_text(name);
    if (p == name) return "Cycle detected: Edge " + shown + " -> " + shown + " would create a cycle: " + shown;
    if (!b.names.contains(p)) return "Node not found: " + named_text(p);
  }
  return std::nullopt;
}

PyObject* add_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_call([&]() -> PyObject* {
    BoundArgs a(kAddStep);
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    std::string name;
    StepMetadata meta;
    // Left out or None, it ends up the same as an empty list: a step without predecessors.
    std::optional<std::vector<std::string>> after;
    if (!a.extract(0, name) || !a.extract(1, meta.task_name) || !a.extract(2, after) || !a.extract(3, meta.queue) ||
        !a.extract(4, meta.max_retries) || !a.extract(5, meta.timeout_ms) || !a.extract(6, meta.priority) ||
        !a.extract(7, meta.args_template) || !a.extract(8, meta.kwargs_template) || !a.extract(9, meta.fan_out) ||
        !a.extract(10, meta.fan_in) || !a.extract(11, meta.condition)) {
      return nullptr;
    }
    // Up to here only locals are touched, so the exclusive borrow below covers just the checks
    // against the graph and the change itself.
    if (!check_workflow_step(name, meta, "")) return nullptr;
    BuilderCell* cell = BuilderCell::of(self);
    ExclusiveBorrow borrow(cell->borrow);
    if (!borrow.ok()) return nullptr;
    WorkflowBuilder& b = cell->value();
    // Comes before the edge checks, so a taken name is reported as a duplicate even when its
    // `after` is wrong too. It also gives edge_refusal a name that is not in the graph yet.
    if (b.names.contains(name)) return raise_value_error("add_node failed: Duplicate node: " + named_text(name));
    const std::vector<std::string> preds = after.value_or(std::vector<std::string>{});
    if (auto refused = edge_refusal(b, name, preds)) return raise_value_error("add_edge failed: " + *refused);
    // Nothing from here on refuses the step; a new check belongs above this line, or a refusal
    // could leave a step half added.
    b.names.insert(name);
    b.steps.push_back(name);
    // Edges run from predecessor to new step, in the order of `after`: adding "c" with after=["a",
    // "b"] appends a -> c, then b -> c. A name listed twice gives two edges.
    for (const std::string& p : preds) b.edges.push_back(DagEdgeRecord{p, name, 1.0, std::nullopt});
    // `name` is moved only here, since the lines above still copy it. The key is new, as the
    // duplicate check has passed, so no earlier settings are overwritten.
    b.metadata.insert_or_assign(std::move(name), std::move(meta));
    return py_none();
  });
}

// Runs `read` on the builder while a shared borrow is held. The borrow ends on return, so `read`
// must hand back a finished Python object and keep no reference into the builder.
template <typename Read>
PyObject* shared_read(PyObject* self, Read read) {
  return py_call([&]() -> PyObject* {
    BuilderCell* cell = BuilderCell::of(self);
    SharedBorrow borrow(cell->borrow);
    if (!borrow.ok()) return nullptr;
    return read(cell->value());
  });
}

PyObject* step_count(PyObject* self, PyObject*) {
  return shared_read(self, [](const WorkflowBuilder& b) { return py_uint(b.steps.size()); });
}

PyObject* step_names(PyObject* self, PyObject*) {
  return shared_read(self, [](const WorkflowBuilder& b) {
    return py_list(b.steps, [](const std::string& s) { return py_str(s); });
  });
}

// Nodes and edges go out in insertion order, and nodes carry names only; a step's settings are
// found in the second document under the same name.
PyObject* serialize(PyObject* self, PyObject*) {
  return shared_read(self, [](const WorkflowBuilder& b) -> PyObject* {
    DagGraphRecord graph;
    graph.nodes.reserve(b.steps.size());
    for (const std::string& s : b.steps) graph.nodes.push_back(DagNodeRecord{s, std::nullopt});
    graph.edges = b.edges;
    // Held in a Ref so that the bytes are released if building the second document fails.
    Ref dag = Ref::steal(py_bytes(write_workflow_dag(graph)));
    if (!dag) return nullptr;
    Ref meta = Ref::steal(py_str(write_step_metadata_map(b.metadata)));
    if (!meta) return nullptr;
    // PyTuple_Pack takes its own references to both items, so the two Refs still drop theirs on
    // return.
    return PyTuple_Pack(2, dag.get(), meta.get());
  });
}

// Binds against a signature without names, as the constructor takes no arguments, and starts from
// an empty graph. The object is made of the `type` passed in, which for a Python subclass is that
// subclass.
PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_call([&]() -> PyObject* {
    BoundArgs bound(kNew);
    if (!bound.bind(args, kwargs)) return nullptr;
    return new_object_of_type(type, WorkflowBuilder{});
  });
}

PyObject* add_step_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_step(self, args, nargs, kwnames);
}

MethodGroup builder_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method("add_step", add_step_entry,
                      "add_step($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, "
                      "priority=None, args_template=None, kwargs_template=None, fan_out=None, fan_in=None, "
                      "condition=None)\n--\n\n"
                      "Add a step to the workflow.\n\n"
                      "`after` lists the names of predecessor steps that must complete before this\n"
                      "step runs; all predecessors must already have been added."),
      PyMethodDef{"step_count", step_count, METH_NOARGS,
                  "step_count($self, /)\n--\n\nReturn the number of steps added."},
      PyMethodDef{"step_names", step_names, METH_NOARGS,
                  "step_names($self, /)\n--\n\nReturn the names of steps in insertion order."},
      PyMethodDef{"serialize", serialize, METH_NOARGS,
                  "serialize($self, /)\n--\n\n"
                  "Serialize the DAG and its step metadata for storage.\n\n"
                  "Returns `(dag_json_bytes, step_metadata_json)`: the DAG document as UTF-8 JSON\n"
                  "bytes (no node payloads), and the step metadata document, the JSON-encoded map\n"
                  "from step name to its settings."},
  };
  g.slots = {{Py_tp_new, reinterpret_cast<void*>(builder_new)}};
  return g;
}

// Runs during static initialization, which is why the class is reached through a function: its
// local static is built on the first call, whichever file's initializer makes it.
const GroupRegistrar kBuilderGroup(workflow_builder_class(), builder_group());

}  // namespace

ClassDef& workflow_builder_class() {
  // Allocated once and never deleted, so no destructor runs at process exit while something may
  // still refer to the class.
  static ClassDef* cls = new ClassDef("PyWorkflowBuilder",
                                      "PyWorkflowBuilder()\n--\n\n"
                                      "Builder for a workflow DAG.\n\n"
                                      "Construct in Python, add steps, then call `serialize()` to produce\n"
                                      "`(dag_json_bytes, step_metadata_json)` for submission.",
                                      nullptr, cell_size<WorkflowBuilder>(), BuilderCell::dealloc);
  return *cls;
}

}  // namespace tarvon::py
