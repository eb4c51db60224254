// VeZadad's workflow queries: the run listings (offset and keyset), a run's
// status snapshot and full detail, its child runs, its definition's DAG
// document, its stored trace context, and an earlier run's node data for
// incremental caching. Read only; scoped to the queue's namespace (a run of
// another namespace reads as absent and is never listed).
//
// Each method opens the workflow store first (so an unusable store is what
// the caller sees), then checks its values (state before cursor), then does
// its reads in one closure without the interpreter lock. Limits are clamped
// to 1..500 and offsets floored at 0, as the dashboard passes what its
// callers give.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text_forms.h"
#include "core/events/trace_context.h"
#include "python/py/binder.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/vezadad.h"
#include "python/py_queue/workflow_frame.h"
#include "python/py_queue/workflow_values.h"

namespace tarvon::py {
namespace {

// Ceiling for the limit of the paged methods, and also the default page size of the stranded-node
// walk.
constexpr int64_t kMaxPage = 500;

constexpr const char* kRunListNames[] = {"definition_name", "state", "limit", "offset"};
// The position of a name in the array is the index the method passes to `a.extract`, so the two
// must change together. The trailing number counts the arguments that have no default: 0 here, 1
// for the methods that need an id.
const Signature kList{"VeZadad.list_workflow_runs()", kRunListNames, 0};
constexpr const char* kRunListAfterNames[] = {"definition_name", "state", "limit", "after"};
const Signature kListAfter{"VeZadad.list_workflow_runs_after()", kRunListAfterNames, 0};
constexpr const char* kStrandedNames[] = {"after", "limit"};
const Signature kStranded{"VeZadad._stranded_workflow_nodes()", kStrandedNames, 0};
constexpr const char* kRunIdNames[] = {"run_id"};
const Signature kStatus{"VeZadad.get_workflow_run_status()", kRunIdNames, 1};
const Signature kDetail{"VeZadad.get_workflow_run_detail()", kRunIdNames, 1};
const Signature kDag{"VeZadad.get_workflow_definition_dag()", kRunIdNames, 1};
const Signature kCarrier{"VeZadad.get_workflow_trace_carrier()", kRunIdNames, 1};
constexpr const char* kParentNames[] = {"parent_run_id"};
const Signature kChildren{"VeZadad.get_child_workflow_runs()", kParentNames, 1};
// Only the name the Python caller sees differs from `run_id`. The value still sits at index 0,
// which is what lets `query_by_run_id` serve this method too.
constexpr const char* kBaseNames[] = {"base_run_id"};
const Signature kBase{"VeZadad.get_base_run_node_data()", kBaseNames, 1};

// An out-of-range limit is adjusted, not refused: 0 and -5 become 1, 10000 becomes 500, and 50
// stays 50.
int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 1, kMaxPage); }

// The state filter: absent, or one of the ten words exactly.
bool parse_state(const std::optional<std::string>& word, std::optional<WorkflowRunState>& out) {
  // Clearing first means an absent word leaves an empty filter, which selects runs in any state.
  out.reset();
  if (!word) return true;
  // An unknown word also leaves `out` empty, the same value as no filter. The error below keeps a
  // misspelt state from quietly listing everything.
  out = parse_run_state(*word);
  if (!out) {
    raise_value_error("invalid workflow state: " + named_text(*word));
    return false;
  }
  return true;
}

// A query's store, converted arguments and reads: `read(storage, store)`
// without the interpreter lock, then `make(answer)` with it.
template <typename Read, typename Make>
PyObject* run_query(Queue& q, const std::shared_ptr<const WorkflowStore>& store, Read read, Make make) {
  // `read` has finished by the time this returns, so the callers' lambdas may capture their locals
  // by reference. It must not touch Python objects. A failure comes back as a value and becomes a
  // Python exception only on the next line, once the interpreter lock is held again.
  auto answer = with_workflow_store(q, *store, read);
  if (!answer) return raise_core_error(answer.error());
  return make(std::move(*answer));
}

// Offset paging: the page is located by counting rows, so runs submitted between two calls can
// shift rows from one page to the next. `list_workflow_runs_after` avoids this by continuing from
// a given run.
PyObject* list_workflow_runs(Queue& q, BoundArgs& a) {
  WorkflowRunQuery query;
  std::optional<std::string> state;
  int64_t limit = 50;
  int64_t offset = 0;
  // The initial values above serve as the defaults for omitted arguments. A false result means a
  // Python exception is already set, so returning null is enough.
  if (!a.extract(0, query.definition_name) || !a.extract(1, state) || !a.extract(2, limit) ||
      !a.extract(3, offset)) {
    return nullptr;
  }
  auto store = open_workflow_store(q);
  if (!store) return nullptr;
  limit = clamp_limit(limit);
  // A negative offset starts at the first row: -3 reads as 0.
  offset = std::max<int64_t>(offset, 0);
  if (!parse_state(state, query.state)) return nullptr;
  return run_query(
      q, store, [&](const Storage&, const WorkflowStore& w) { return w.list_runs(query, limit, offset); },
      [](std::vector<WorkflowRun> runs) { return workflow_run_list(std::move(runs)); });
}

// Keyset paging: `after` names the last run already seen and the next page starts behind it. The
// definition and state filters are not taken from the cursor, so a caller has to repeat them with
// each page.
PyObject* list_workflow_runs_after(Queue& q, BoundArgs& a) {
  WorkflowRunQuery query;
  std::optional<std::string> state;
  int64_t limit = 50;
  std::optional<std::string> after;
  if (!a.extract(0, query.definition_name) || !a.extract(1, state) || !a.extract(2, limit) ||
      !a.extract(3, after)) {
    return nullptr;
  }
  auto store = open_workflow_store(q);
  if (!store) return nullptr;
  limit = clamp_limit(limit);
  if (!parse_state(state, query.state)) return nullptr;
  // Stays empty when no `after` is given, which asks the store for the first page.
  std::optional<PageCursor> cursor;
  if (!parse_after_cursor(after, cursor)) return nullptr;
  // The second lambda captures the clamped limit, the same one the store was given. With a
  // requested limit of 1000 the store returns at most 500 runs, and 500 must count as a full page;
  // compared with 1000 it would look like the last one.
  return run_query(
      q, store, [&](const Storage&, const WorkflowStore& w) { return w.list_runs_after(query, limit, cursor); },
      [limit](std::vector<WorkflowRun> runs) -> PyObject* {
        std::optional<std::string> next;
        // The cursor is built from the last run before the vector is moved into the list below.
        // The emptiness test is required because `back()` on an empty vector is undefined; an
        // empty page has no next cursor.
        if (!runs.empty()) next = next_page_cursor(runs.size(), limit, runs.back().created_at, runs.back().id);
        Ref list = Ref::steal(workflow_run_list(std::move(runs)));
        if (!list) return nullptr;
        Ref cursor_text = Ref::steal(py_opt_str(next));
        if (!cursor_text) return nullptr;
        // `PyTuple_Pack` takes its own references, so both `Ref`s can still drop theirs on return.
        // If it fails it returns null with the exception set, which is passed on as is.
        return PyTuple_Pack(2, list.get(), cursor_text.get());
      });
}

// `limit` bounds the nodes walked, not the nodes returned. A page may thus be short or even empty
// while the walk still has nodes ahead, and a caller must go on until `next` is `None`. That is
// why `next` comes from the store and is not worked out from the row count as in
// `list_workflow_runs_after`.
PyObject* stranded_workflow_nodes(Queue& q, BoundArgs& a) {
  std::optional<std::string> after;
  int64_t limit = kMaxPage;
  if (!a.extract(0, after) || !a.extract(1, limit)) return nullptr;
  auto store = open_workflow_store(q);
  if (!store) return nullptr;
  limit = clamp_limit(limit);
  return run_query(
      q, store, [&](const Storage&, const WorkflowStore& w) { return w.list_stranded_nodes(after, limit); },
      [](StrandedNodesPage page) -> PyObject* {
        // Each node becomes a tuple of three strings. If one conversion fails, the `Ref`s release
        // the strings already made.
        Ref nodes = Ref::steal(py_list(page.nodes, [](const StrandedNode& n) -> PyObject* {
          Ref run = Ref::steal(py_str(n.run_id));
          Ref name = Ref::steal(py_str(n.node_name));
          Ref job = Ref::steal(py_str(n.job_id));
          if (!run || !name || !job) return nullptr;
          return PyTuple_Pack(3, run.get(), name.get(), job.get());
        }));
        if (!nodes) return nullptr;
        Ref next = Ref::steal(py_opt_str(page.next));
        if (!next) return nullptr;
        return PyTuple_Pack(2, nodes.get(), next.get());
      });
}

// A run and its nodes, read one after the other (not one snapshot).
struct RunWithNodes {
  // Empty when the run was not found; `nodes` is then empty as well.
  std::optional<WorkflowRun> run;
  std::vector<WorkflowNode> nodes;
};

// Keeps three outcomes apart: a store failure is an error, an unknown run is a successful but
// empty answer, and a known run comes with its nodes. The not-found exception can't be raised here
// because this runs without the interpreter lock.
Result<RunWithNodes> read_run_with_nodes(const WorkflowStore& w, const std::string& run_id) {
  auto run = w.get_run(run_id);
  if (!run) return fail(std::move(run.error()));
  // `!run` above tests for a failed read, `!*run` for a read that worked and found nothing.
  if (!*run) return RunWithNodes{};
  // A separate read after the run's own, so the nodes can be newer than the run: a run still read
  // as running may come with nodes that have all completed meanwhile.
  auto nodes = w.list_run_nodes(run_id);
  if (!nodes) return fail(std::move(nodes.error()));
  return RunWithNodes{std::move(*run), std::move(*nodes)};
}

// Sets a `ValueError` and returns null, so callers can return its result directly.
PyObject* run_not_found(const std::string& run_id) {
  return raise_value_error("workflow run " + shown(run_id) + " not found");
}

// A query by the one id the method takes (a run's, or a parent's):
// `read(store, id)` without the interpreter lock, then `make(answer, id)`
// with it.
template <typename Read, typename Make>
PyObject* query_by_run_id(Queue& q, BoundArgs& a, Read read, Make make) {
  // Lives until both lambdas below have run, so capturing it by reference is sound. It is also the
  // text for the not-found message, as the run itself is empty in that case.
  std::string run_id;
  if (!a.extract(0, run_id)) return nullptr;
  auto store = open_workflow_store(q);
  if (!store) return nullptr;
  return run_query(
      q, store, [&](const Storage&, const WorkflowStore& w) { return read(w, run_id); },
      [&](auto answer) -> PyObject* { return make(std::move(answer), run_id); });
}

PyObject* get_workflow_run_status(Queue& q, BoundArgs& a) {
  return query_by_run_id(
      q, a, read_run_with_nodes, [](RunWithNodes found, const std::string& run_id) -> PyObject* {
        // Must come before the dereference below, which is undefined on an empty optional.
        if (!found.run) return run_not_found(run_id);
        WorkflowRun& run = *found.run;
        // State and node status are turned into words here, so the Python object holds plain text.
        // The other strings are moved out of `found`, which this lambda owns and doesn't use
        // again.
        WorkflowRunStatusView view{std::move(run.id), std::string(run_state_text(run.state)), run.started_at,
                                   run.completed_at, std::move(run.error), {}};
        view.nodes.reserve(found.nodes.size());
        // Keeps the order in which the store listed the nodes; `node_statuses` later fills its
        // dict in that same order.
        for (WorkflowNode& n : found.nodes) {
          view.nodes.push_back(NodeStatusEntry{std::move(n.node_name), std::string(node_status_text(n.status)),
                                               std::move(n.job_id), std::move(n.error)});
        }
        return new_workflow_run_status(std::move(view));
      });
}

// Uses the same reads as the status method but keeps the whole records, so the Python side also
// gets result hashes, node times and compensation fields.
PyObject* get_workflow_run_detail(Queue& q, BoundArgs& a) {
  return query_by_run_id(
      q, a, read_run_with_nodes, [](RunWithNodes found, const std::string& run_id) -> PyObject* {
        if (!found.run) return run_not_found(run_id);
        Ref run = Ref::steal(new_workflow_run(std::move(*found.run)));
        if (!run) return nullptr;
        // The list starts with null slots. If building node 2 of 5 fails, dropping the list
        // releases nodes 0 and 1 and skips the slots still null.
        Ref nodes = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.nodes.size())));
        if (!nodes) return nullptr;
        for (size_t i = 0; i < found.nodes.size(); ++i) {
          PyObject* node = new_workflow_run_node(std::move(found.nodes[i]));
          if (node == nullptr) return nullptr;
          // `PyList_SET_ITEM` takes over the reference, so `node` must not be released here. It
          // also overwrites the slot without releasing an old value, which is right only because
          // each slot is filled once.
          PyList_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i), node);
        }
        return PyTuple_Pack(2, run.get(), nodes.get());
      });
}

// An empty list is an ordinary answer here; the parent run itself is not looked up, so there is no
// not-found error.
PyObject* get_child_workflow_runs(Queue& q, BoundArgs& a) {
  return query_by_run_id(
      q, a, [](const WorkflowStore& w, const std::string& parent) { return w.list_child_runs(parent); },
      [](std::vector<WorkflowRun> runs, const std::string&) { return workflow_run_list(std::move(runs)); });
}

// The run's definition: none for a run not seen; a definition that is gone
// is the store's fault, not the caller's.
struct RunDefinition {
  // `definition` is looked up only once the run is known. An empty `definition` beside a present
  // `run` therefore means that the definition is gone.
  std::optional<WorkflowRun> run;
  std::optional<WorkflowDefinition> definition;
};

PyObject* get_workflow_definition_dag(Queue& q, BoundArgs& a) {
  return query_by_run_id(
      q, a,
      [](const WorkflowStore& w, const std::string& run_id) -> Result<RunDefinition> {
        auto run = w.get_run(run_id);
        if (!run) return fail(std::move(run.error()));
        if (!*run) return RunDefinition{};
        // The caller gives only a run id; the definition's id comes from the run just read, so the
        // order of the two reads is fixed.
        auto def = w.get_definition((*run)->definition_id);
        if (!def) return fail(std::move(def.error()));
        return RunDefinition{std::move(*run), std::move(*def)};
      },
      [](RunDefinition found, const std::string& run_id) -> PyObject* {
        if (!found.run) return raise_value_error("run " + shown(run_id) + " not found");
        if (!found.definition) {
          // A `RuntimeError`, where an unknown run gives a `ValueError`, so callers can tell a
          // wrong argument from inconsistent stored data. `found.run` is known to be present at
          // this point.
          return raise(PyExc_RuntimeError, "definition '" + found.run->definition_id + "' not found");
        }
        // The document is handed over as stored bytes, without being parsed or re-encoded.
        return py_bytes(found.definition->dag_data);
      });
}

PyObject* get_workflow_trace_carrier(Queue& q, BoundArgs& a) {
  return query_by_run_id(
      q, a, [](const WorkflowStore& w, const std::string& run_id) { return w.get_run(run_id); },
      [](std::optional<WorkflowRun> run, const std::string& run_id) -> PyObject* {
        if (!run) return run_not_found(run_id);
        // The stored text is parsed again rather than copied out, so a value that doesn't parse
        // gives an empty dict instead of an error or an unusable header.
        const auto trace = TraceContext::parse(run->traceparent, run->tracestate);
        Ref carrier = Ref::steal(PyDict_New());
        // Covers two cases with one return: if the dict could not be created, `release()` gives
        // null with the exception set; if there is no trace context, it gives the empty dict.
        if (!carrier || !trace) return carrier.release();
        Ref parent = Ref::steal(py_str(trace->traceparent));
        // `PyDict_SetItemString` adds its own reference, unlike the list macro above, so `parent`
        // keeps and later drops its own.
        if (!parent || PyDict_SetItemString(carrier.get(), "traceparent", parent.get()) < 0) return nullptr;
        // An absent `tracestate` is left out rather than stored as `None`, so the values in the
        // carrier are strings.
        if (trace->tracestate) {
          Ref state = Ref::steal(py_str(*trace->tracestate));
          if (!state || PyDict_SetItemString(carrier.get(), "tracestate", state.get()) < 0) return nullptr;
        }
        return carrier.release();
      });
}

// Reads the nodes directly, without looking up the run first. Callers get a list rather than a
// not-found error, and have to treat an empty one as nothing to reuse.
PyObject* get_base_run_node_data(Queue& q, BoundArgs& a) {
  return query_by_run_id(
      q, a, [](const WorkflowStore& w, const std::string& run_id) { return w.list_run_nodes(run_id); },
      [](std::vector<WorkflowNode> nodes, const std::string&) {
        return py_list(nodes, [](const WorkflowNode& n) -> PyObject* {
          Ref name = Ref::steal(py_str(n.node_name));
          Ref status = Ref::steal(py_str(node_status_text(n.status)));
          // `None` when no hash was recorded for the node, so a caller has to check for it before
          // comparing hashes.
          Ref hash = Ref::steal(py_opt_str(n.result_hash));
          if (!name || !status || !hash) return nullptr;
          return PyTuple_Pack(3, name.get(), status.get(), hash.get());
        });
      });
}

// Each entry ties a signature to its function at compile time. The defaults shown in the text
// signature are only documentation; the working ones are the initial values in the functions, so a
// change must be made in both places.
MethodGroup queries_group() {
  MethodGroup g;
  g.order = kWorkflowQueriesGroup;
  g.methods = {
      queue_method_def<kList, list_workflow_runs>(
          "list_workflow_runs",
          "list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)\n--\n\n"
          "List workflow runs, optionally filtered by definition name and / or state.\n\n"
          "Newest first; `limit` is clamped to 1..500 and a negative `offset` reads as 0."),
      queue_method_def<kListAfter, list_workflow_runs_after>(
          "list_workflow_runs_after",
          "list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)\n--\n\n"
          "Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`;\n"
          "`next_cursor` (\"{created_at}:{id}\") is set when the page is full: pass it as\n"
          "`after` for the next page."),
      queue_method_def<kStranded, stranded_workflow_nodes>(
          "_stranded_workflow_nodes",
          "_stranded_workflow_nodes($self, after=None, limit=500)\n--\n\n"
          "One page of the walk over the running runs' open nodes whose job is not\n"
          "live (ended, or not found): `(nodes, next)`, nodes as `(run_id, node_name,\n"
          "job_id)`, at most `limit` (1..500) nodes walked; `next` is given back as\n"
          "`after` for the next page, none once the walk reached its end."),
      queue_method_def<kStatus, get_workflow_run_status>(
          "get_workflow_run_status",
          "get_workflow_run_status($self, run_id)\n--\n\n"
          "Fetch a snapshot of a workflow run's state and per-node status."),
      queue_method_def<kDetail, get_workflow_run_detail>(
          "get_workflow_run_detail",
          "get_workflow_run_detail($self, run_id)\n--\n\n"
          "Fetch a workflow run with full per-node detail including compensation fields.\n\n"
          "Returns `(run, nodes)`."),
      queue_method_def<kChildren, get_child_workflow_runs>(
          "get_child_workflow_runs",
          "get_child_workflow_runs($self, parent_run_id)\n--\n\nList sub-workflow runs spawned by a parent run."),
      queue_method_def<kDag, get_workflow_definition_dag>(
          "get_workflow_definition_dag",
          "get_workflow_definition_dag($self, run_id)\n--\n\nReturn the DAG JSON bytes for a workflow run's definition."),
      queue_method_def<kCarrier, get_workflow_trace_carrier>(
          "get_workflow_trace_carrier",
          "get_workflow_trace_carrier($self, run_id)\n--\n\n"
          "The run's stored W3C trace context as a carrier \xe2\x80\x94 `traceparent` and,\n"
          "when stored, `tracestate`; an empty dict when the run has none."),
      queue_method_def<kBase, get_base_run_node_data>(
          "get_base_run_node_data",
          "get_base_run_node_data($self, base_run_id)\n--\n\n"
          "Fetch node data from a prior run for incremental caching.\n\n"
          "A list of `(node_name, status, result_hash)`."),
  };
  return g;
}

// Constructing this object while the module loads is what hands the methods to the class; nothing
// else in the file calls `queries_group`.
const GroupRegistrar kQueriesGroup(vezadad_class(), queries_group());

}  // namespace
}  // namespace tarvon::py
