// VeZadad's workflow methods that move runs: node outcomes and single-node
// setters, gates and skips, fan-out children and deferred node jobs, run
// finalisation, cancellation and compensation. Thin calls into the engine
// (core/workflow/transitions.h) and the workflow store, each in one closure
// without the interpreter lock; a CoreError raises RuntimeError with its
// display text, a refusal ValueError.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/workflow/transitions.h"
#include "python/py/binder.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/vezadad.h"
#include "python/py_queue/workflow_frame.h"

namespace tarvon::py {
namespace {

// Places this group right after the submit (+90) and queries (+91) groups of workflow_frame.h; a
// new workflow group needs a number of its own.
constexpr int kWorkflowMovesGroup = kCoreAdministrationGroup + 92;

// Turns an engine failure into the matching Python exception: a refusal becomes ValueError,
// anything else is read as a CoreError and becomes RuntimeError. If WorkflowFailure ever gains a
// third alternative, std::get would throw a C++ exception here, so the new case must be handled
// before this last line. Returns null, as the binding layer expects once an exception is set.
PyObject* raise_failure(const WorkflowFailure& f) {
  if (const auto* refusal = std::get_if<WorkflowRefusal>(&f)) return raise_value_error(refusal->message);
  return raise_core_error(std::get<CoreError>(f));
}

// Runs `work(storage, store)` without the interpreter lock; a CoreError
// raises, otherwise `make(value)`.
template <typename Work, typename Make>
PyObject* call(Queue& q, Work work, Make make) {
  // The store is opened while the interpreter lock is still held, because a failure to open sets a
  // Python exception. The shared pointer kept in this local also keeps the store alive while the
  // closure runs and other Python threads may go on.
  auto store = open_workflow_store(q);
  if (!store) return nullptr;
  // The lock is free only inside this call. By the time it returns the lock is held again, so the
  // raising below and `make` may create Python objects, while `work` must touch none.
  auto answer = with_workflow_store(q, *store, work);
  if (!answer) {
    // Store calls fail with a plain CoreError, some engine calls with a WorkflowFailure that may
    // also be a refusal. The choice is made at compile time from the error type of `work`, so a
    // method needs no code of its own for either kind.
    if constexpr (std::is_same_v<std::decay_t<decltype(answer.error())>, CoreError>) {
      return raise_core_error(answer.error());
    } else {
      return raise_failure(answer.error());
    }
  }
  // A `work` without a value calls `make` with no argument, which is what lets `none` be passed as
  // it is. A `work` with a value hands it over by move, so its `make` must take one parameter.
  if constexpr (std::is_void_v<typename decltype(answer)::value_type>) {
    return make();
  } else {
    return make(std::move(*answer));
  }
}

// A function rather than a constant, so that it can serve as the `make` of each method whose work
// yields no value. It returns a new reference to None, never null.
PyObject* none() { Py_RETURN_NONE; }

// An empty state becomes the object None, not a null pointer; null from here means only that the
// string could not be created, with an exception set.
PyObject* word_or_none(const std::optional<WorkflowRunState>& s) {
  if (!s) return none();
  return py_str(run_state_text(*s));
}

// ---- node transitions ----

constexpr const char* kMarkNames[] = {"job_id", "succeeded", "error", "skip_cascade", "result_hash"};
// The order of the names fixes the index each argument has in `a.extract(i, ...)`, so the two must
// change together. The last number counts the leading arguments that must be given: with 2 of 5
// here, job_id and succeeded are required, while error, skip_cascade and result_hash may be left
// out.
const Signature kMark{"VeZadad.mark_workflow_node_result()", kMarkNames, 2};
constexpr const char* kRunNodeNames[] = {"run_id", "node_name"};
// The three signatures on kRunNodeNames share one name list but differ in the method name they
// carry. All take run_id at 0 and node_name at 1, the positions `run_node_call` reads.
const Signature kRunning{"VeZadad.set_workflow_node_running()", kRunNodeNames, 2};
const Signature kSkip{"VeZadad.skip_workflow_node()", kRunNodeNames, 2};
const Signature kWaiting{"VeZadad.set_workflow_node_waiting_approval()", kRunNodeNames, 2};
constexpr const char* kCountNames[] = {"run_id", "node_name", "count"};
const Signature kCount{"VeZadad.set_workflow_node_fan_out_count()", kCountNames, 3};
constexpr const char* kFailNames[] = {"run_id", "node_name", "error"};
const Signature kFail{"VeZadad.fail_workflow_node()", kFailNames, 3};
constexpr const char* kGateNames[] = {"run_id", "node_name", "approved", "error"};
// 3 of the 4 names are required, so only the error may be left out.
const Signature kGate{"VeZadad.resolve_workflow_gate()", kGateNames, 3};

// Finds the node through its job: only the job id is passed, and mark_node_result answers with the
// run and node it belongs to. The methods below that already know the node use mark_node_outcome
// or mark_node_outcomes instead.
PyObject* mark_workflow_node_result(Queue& q, BoundArgs& a) {
  NodeReport r;
  // A failed extract leaves its exception set and ends the chain, so later arguments are not
  // converted on top of a pending error. Returning null then passes that exception on.
  if (!a.extract(0, r.job_id) || !a.extract(1, r.succeeded) || !a.extract(2, r.error) ||
      !a.extract(3, r.skip_cascade) || !a.extract(4, r.result_hash)) {
    return nullptr;
  }
  // Taken as a local before the call, and captured by reference. That holds because `call` runs
  // the closure to its end before this method returns.
  const auto ns = q.config.ns;
  return call(
      q, [&](const Storage& s, const WorkflowStore& w) { return mark_node_result(s, w, ns, r); },
      [](std::optional<NodeReportOutcome> o) -> PyObject* {
        // No outcome means the job belongs to no workflow node. This differs from a tuple whose
        // third item is None, which says the report was taken by a node but did not end the run.
        if (!o) return none();
        Ref word = Ref::steal(word_or_none(o->final_state));
        Ref run = Ref::steal(py_str(o->run_id));
        Ref node = Ref::steal(py_str(o->node_name));
        // A run that goes on gives the object None as `word`, so a null among the three is always
        // a failed allocation or conversion, never a normal answer.
        if (!word || !run || !node) return nullptr;
        // PyTuple_Pack takes its own references to the items, and each Ref drops its own on
        // return; releasing the Refs into the tuple would leak one reference per item.
        return PyTuple_Pack(3, run.get(), node.get(), word.get());
      });
}

constexpr const char* kNodeReportNames[] = {"run_id", "node_name", "succeeded", "error"};
const Signature kNodeReport{"VeZadad._report_workflow_node()", kNodeReportNames, 3};

// The worker's own report of a step it settled: the node was read at
// dispatch, so the job is not read again. Cascade on, as
// `mark_workflow_node_result` does by default.
PyObject* report_workflow_node(Queue& q, BoundArgs& a) {
  // The node's identity travels in NodeRef, and `r` carries only the outcome. Its job_id is left
  // unset, since no job is looked up on this path.
  NodeRef node;
  NodeReport r;
  if (!a.extract(0, node.run_id) || !a.extract(1, node.node_name) || !a.extract(2, r.succeeded) ||
      !a.extract(3, r.error)) {
    return nullptr;
  }
  const auto ns = q.config.ns;
  // mark_node_outcome yields a value, so `none` cannot be passed directly: `call` would hand it an
  // argument. The small lambda takes the outcome and drops it, and Python gets None even for the
  // report that ended the run.
  return call(
      q, [&](const Storage& s, const WorkflowStore& w) { return mark_node_outcome(s, w, ns, node, r); },
      [](const NodeReportOutcome&) { return none(); });
}

constexpr const char* kNodeReportsNames[] = {"run_ids", "node_names", "succeeded", "errors"};
const Signature kNodeReports{"VeZadad._report_workflow_nodes()", kNodeReportsNames, 4};

// The worker's reports that arrived together, by position in four lists of
// one length: their settlements in one store step.
PyObject* report_workflow_nodes(Queue& q, BoundArgs& a) {
  std::vector<std::string> run_ids, node_names;
  std::vector<bool> succeeded;
  std::vector<std::optional<std::string>> errors;
  if (!a.extract(0, run_ids) || !a.extract(1, node_names) || !a.extract(2, succeeded) || !a.extract(3, errors)) {
    return nullptr;
  }
  // The loop below indexes all four lists by the length of run_ids, so this check is what keeps it
  // in bounds. With 3 run_ids and 2 errors the call raises ValueError and no report is written;
  // four empty lists pass and hand on an empty batch.
  if (node_names.size() != run_ids.size() || succeeded.size() != run_ids.size() || errors.size() != run_ids.size()) {
    return raise_value_error("run_ids, node_names, succeeded and errors must have the same length");
  }
  std::vector<NodeOutcome> reports(run_ids.size());
  for (std::size_t i = 0; i < run_ids.size(); ++i) {
    // Moving the strings out empties the elements but not the vectors, so run_ids.size() stays a
    // valid loop bound. Both vectors hold nothing useful after the loop; use `reports` from there
    // on.
    reports[i].node = NodeRef{std::move(run_ids[i]), std::move(node_names[i])};
    reports[i].report.succeeded = succeeded[i];
    reports[i].report.error = std::move(errors[i]);
  }
  const auto ns = q.config.ns;
  // `reports` is captured by reference and holds only C++ values, so the closure can read it
  // without the interpreter lock.
  return call(
      q, [&](const Storage& s, const WorkflowStore& w) { return mark_node_outcomes(s, w, ns, reports); }, none);
}

constexpr const char* kReconcileNames[] = {"run_id", "node_name", "job_id", "run_open"};
const Signature kReconcile{"VeZadad._reconcile_workflow_node()", kReconcileNames, 4};

// The reconciliation pass's step for one open node: the engine judges the
// node's job (the one verdict the cancellation and the store's ending of a
// step of an ended run use) and settles the node as it says.
PyObject* reconcile_workflow_node(Queue& q, BoundArgs& a) {
  std::string run_id, node_name, job_id;
  // The initial value is always overwritten on success, because kReconcile requires all four
  // arguments.
  bool run_open = true;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, job_id) || !a.extract(3, run_open)) {
    return nullptr;
  }
  const auto ns = q.config.ns;
  return call(
      q,
      [&](const Storage& s, const WorkflowStore& w) {
        // The job id comes from the caller, and the engine's verdict on that job comes back as a
        // word. The word is returned to Python unchanged, so the words listed in the docstring
        // below must follow the engine's.
        return reconcile_node(s, w, ns, run_id, node_name, job_id, run_open);
      },
      [](std::string word) { return py_str(word); });
}

// Shared body of the methods that take just a run and a node. `op` receives both the storage and
// the store, and ignores the first when it changes only the node's row. Its result must carry no
// value, since `none` is the `make` here.
template <typename Op>
PyObject* run_node_call(Queue& q, BoundArgs& a, Op op) {
  std::string run_id, node_name;
  if (!a.extract(0, run_id) || !a.extract(1, node_name)) return nullptr;
  return call(q, [&](const Storage& s, const WorkflowStore& w) { return op(s, w, run_id, node_name); }, none);
}

PyObject* set_workflow_node_running(Queue& q, BoundArgs& a) {
  return run_node_call(q, a, [](const Storage&, const WorkflowStore& w, const std::string& r, const std::string& n) {
    // The clock is read inside the closure, right before the write, so time spent converting
    // arguments, opening the store or releasing the lock does not make started_at too early.
    return w.set_node_running(r, n, now_unix_ms());
  });
}

PyObject* skip_workflow_node(Queue& q, BoundArgs& a) {
  const auto ns = q.config.ns;
  // Needs the storage and the namespace besides the workflow store, because skipping a node also
  // cancels its job. The lambda refers to this method's `ns`, which outlives the call.
  return run_node_call(q, a, [&](const Storage& s, const WorkflowStore& w, const std::string& r,
                                 const std::string& n) { return skip_node(s, w, ns, r, n); });
}

PyObject* set_workflow_node_waiting_approval(Queue& q, BoundArgs& a) {
  return run_node_call(q, a, [](const Storage&, const WorkflowStore& w, const std::string& r, const std::string& n) {
    return w.set_node_status(r, n, WorkflowNodeStatus::WaitingApproval);
  });
}

// The count is read into 32 bits, so a Python int such as 2**31 does not fit and fails in extract,
// before the store is opened.
PyObject* set_workflow_node_fan_out_count(Queue& q, BoundArgs& a) {
  std::string run_id, node_name;
  int32_t count = 0;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, count)) return nullptr;
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return w.set_node_fan_out_count(run_id, node_name, count); },
      none);
}

// The error is required and is a plain string here, unlike the optional one of
// `resolve_workflow_gate`; passing None is a conversion error.
PyObject* fail_workflow_node(Queue& q, BoundArgs& a) {
  std::string run_id, node_name, error;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, error)) return nullptr;
  return call(q, [&](const Storage&, const WorkflowStore& w) { return w.fail_node(run_id, node_name, error); },
              none);
}

PyObject* resolve_workflow_gate(Queue& q, BoundArgs& a) {
  std::string run_id, node_name;
  bool approved = false;
  std::optional<std::string> error;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, approved) || !a.extract(3, error)) {
    return nullptr;
  }
  // Approval and rejection share one engine call, told apart by `approved`. An error left out
  // arrives as an empty optional, which is not the same as an empty string.
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return resolve_gate(w, run_id, node_name, approved, error); },
      none);
}

// ---- fan-out and deferred node jobs ----

constexpr const char* kExpandNames[] = {"run_id",      "parent_node_name", "child_names", "child_payloads",
                                        "task_name",   "queue",            "max_retries", "timeout_ms",
                                        "priority"};
// All nine arguments are required. Indexes 2 and 3 (child_names and child_payloads) are also read
// straight from the BoundArgs before extraction, so moving them here means changing those two
// reads as well.
const Signature kExpand{"VeZadad.expand_fan_out()", kExpandNames, 9};
constexpr const char* kDeferredNames[] = {"run_id", "node_name", "payload", "task_name",
                                          "queue",  "max_retries", "timeout_ms", "priority"};
const Signature kDeferred{"VeZadad.create_deferred_job()", kDeferredNames, 8};
constexpr const char* kCheckNames[] = {"run_id", "parent_node_name"};
const Signature kCheck{"VeZadad.check_fan_out_completion()", kCheckNames, 2};

// Starts a node job's settings with what comes from the queue, its namespace and result lifetime.
// The callers extract the task name, queue, retries, timeout and priority straight into the same
// struct, so it must be filled by both before it reaches the engine.
NodeJobSettings settings_of(const Queue& q) {
  NodeJobSettings s;
  s.ns = q.config.ns;
  s.result_ttl_ms = q.config.result_ttl_ms;
  return s;
}

// A node job's settings, as a step's are checked (workflow_checks.h).
bool check_node_job(const NodeJobSettings& s) {
  // Stops at the first value that fails, so exactly one exception is set. The bounds include 0:
  // max_retries 0 and timeout_ms 0 pass, while -1 in either raises ValueError.
  return check_name(s.task_name, "task_name") && check_name(s.queue, "queue") &&
         check_min(s.max_retries, 0, "max_retries") && check_min(s.timeout_ms, 0, "timeout_ms");
}

// A sequence's length without converting it; -1 when it is no sequence (the
// conversion then names the fault).
Py_ssize_t length_of(PyObject* o) {
  // A Python str counts as a sequence, so "abc" would pass as three names without the explicit
  // test.
  if (o == nullptr || PyUnicode_Check(o) || !PySequence_Check(o)) return -1;
  Py_ssize_t n = PySequence_Size(o);
  // An object's own __len__ may raise. The exception is cleared because the caller goes on to
  // convert the arguments, and that must not start with an error pending.
  if (n < 0) PyErr_Clear();
  return n;
}

PyObject* expand_fan_out_method(Queue& q, BoundArgs& a) {
  // Lengths and the limit before any payload is converted.
  const Py_ssize_t names = length_of(a[2]);
  const Py_ssize_t payloads = length_of(a[3]);
  // The shape is judged only when both lengths are known. If either is -1 the check is passed over
  // and the extraction below raises the error that fits the argument.
  if (names >= 0 && payloads >= 0) {
    if (auto refused = check_fan_out_shape(static_cast<std::size_t>(names), static_cast<std::size_t>(payloads))) {
      return raise_value_error(refused->message);
    }
  }
  std::string run_id, parent;
  std::vector<std::string> child_names;
  std::vector<ByteString> child_payloads;
  // Created before the extraction, because s.task_name and the other job fields are the targets of
  // extracts 4 to 8.
  NodeJobSettings s = settings_of(q);
  if (!a.extract(0, run_id) || !a.extract(1, parent) || !a.extract(2, child_names) ||
      !a.extract(3, child_payloads) || !a.extract(4, s.task_name) || !a.extract(5, s.queue) ||
      !a.extract(6, s.max_retries) || !a.extract(7, s.timeout_ms) || !a.extract(8, s.priority)) {
    return nullptr;
  }
  // The names can be checked only once converted, but still before the store is opened, so a bad
  // child name or setting leaves no part of the expansion written.
  if (!check_names(child_names, "child_names") || !check_node_job(s)) return nullptr;
  std::vector<Bytes> bytes;
  bytes.reserve(child_payloads.size());
  // Unwraps the binding layer's ByteString into the plain Bytes the engine takes. The payloads are
  // moved, not copied, so child_payloads must not be read after this loop.
  for (auto& p : child_payloads) bytes.push_back(std::move(p.bytes));
  // The ids come back as C++ strings and become a Python list only in the `make` step, when the
  // lock is held again. Their order is that of child_names.
  return call(
      q,
      [&](const Storage& st, const WorkflowStore& w) {
        return expand_fan_out(st, w, run_id, parent, child_names, bytes, s);
      },
      [](std::vector<std::string> ids) { return py_list(ids, [](const std::string& id) { return py_str(id); }); });
}

PyObject* create_deferred_job_method(Queue& q, BoundArgs& a) {
  std::string run_id, node_name;
  ByteString payload;
  NodeJobSettings s = settings_of(q);
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, payload) || !a.extract(3, s.task_name) ||
      !a.extract(4, s.queue) || !a.extract(5, s.max_retries) || !a.extract(6, s.timeout_ms) ||
      !a.extract(7, s.priority)) {
    return nullptr;
  }
  // The node name is checked along with the job settings, all before the store is opened.
  if (!check_name(node_name, "node_name") || !check_node_job(s)) return nullptr;
  // The payload stays in this frame and is lent to the closure by reference. The answer is the new
  // job's id, and a refusal by the engine raises instead of returning None.
  return call(
      q,
      [&](const Storage& st, const WorkflowStore& w) {
        return create_deferred_job(st, w, run_id, node_name, payload.bytes, s);
      },
      [](std::string id) { return py_str(id); });
}

// Not a pure query: the call that finds the children finished also resolves the parent. The caller
// that receives the tuple is the one to act on it, and asking again does not give it a second
// time.
PyObject* check_fan_out_completion_method(Queue& q, BoundArgs& a) {
  std::string run_id, parent;
  if (!a.extract(0, run_id) || !a.extract(1, parent)) return nullptr;
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return check_fan_out_completion(w, run_id, parent); },
      [](std::optional<FanOutCompletion> done) -> PyObject* {
        // None stands for each case in which this call did not resolve the parent, so it does not
        // by itself mean that children are still running.
        if (!done) return none();
        Ref ok = Ref::steal(py_bool(done->all_succeeded));
        Ref ids = Ref::steal(py_list(done->child_job_ids, [](const std::string& id) { return py_str(id); }));
        // A false `all_succeeded` is the object False, not null; null here means that building an
        // object failed.
        if (!ok || !ids) return nullptr;
        return PyTuple_Pack(2, ok.get(), ids.get());
      });
}

// ---- run lifecycle and compensation ----

constexpr const char* kMoveRunIdNames[] = {"run_id"};
// The four signatures on kMoveRunIdNames take only a run id at index 0. Each has its own Signature
// so that it carries its own method name.
const Signature kFinalize{"VeZadad.finalize_run_if_terminal()", kMoveRunIdNames, 1};
const Signature kCancel{"VeZadad.cancel_workflow_run()", kMoveRunIdNames, 1};
const Signature kWithFailures{"VeZadad.set_workflow_run_completed_with_failures()", kMoveRunIdNames, 1};
const Signature kCompensating{"VeZadad.set_workflow_run_compensating()", kMoveRunIdNames, 1};
constexpr const char* kRunAtNames[] = {"run_id", "completed_at"};
const Signature kCompensated{"VeZadad.set_workflow_run_compensated()", kRunAtNames, 2};
constexpr const char* kRunAtErrorNames[] = {"run_id", "completed_at", "error"};
// Only completed_at is required besides the run id. The order is completed_at, then error, the
// reverse of the node's version in kNodeCompFailedNames, so positional callers cannot swap one
// method for the other.
const Signature kRunCompFailed{"VeZadad.set_workflow_run_compensation_failed()", kRunAtErrorNames, 2};
constexpr const char* kCompJobNames[] = {"run_id", "node_name", "compensation_job_id", "started_at"};
const Signature kCompJob{"VeZadad.set_workflow_node_compensation_job()", kCompJobNames, 4};
constexpr const char* kNodeAtNames[] = {"run_id", "node_name", "completed_at"};
const Signature kNodeCompensated{"VeZadad.set_workflow_node_compensated()", kNodeAtNames, 3};
constexpr const char* kNodeCompFailedNames[] = {"run_id", "node_name", "error", "completed_at"};
const Signature kNodeCompFailed{"VeZadad.set_workflow_node_compensation_failed()", kNodeCompFailedNames, 4};

PyObject* finalize_run_if_terminal_method(Queue& q, BoundArgs& a) {
  std::string run_id;
  if (!a.extract(0, run_id)) return nullptr;
  // The result is an optional state, which fits `word_or_none` directly: the state's text for the
  // call that ended the run, None otherwise.
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return finalize_run_if_terminal(w, run_id); }, word_or_none);
}

PyObject* cancel_workflow_run(Queue& q, BoundArgs& a) {
  std::string run_id;
  if (!a.extract(0, run_id)) return nullptr;
  const auto ns = q.config.ns;
  // Passes storage and namespace along with the workflow store, since cancelling a run reaches its
  // jobs as well as its rows.
  return call(q, [&](const Storage& s, const WorkflowStore& w) { return cancel_run(s, w, ns, run_id); }, none);
}

// The target state is a template parameter, so each state gives a separate function that
// queue_method_def can take as a template argument. It suits states that need neither an error nor
// a completion time; the compensated and compensation_failed endings have methods of their own
// below.
template <WorkflowRunState State>
PyObject* set_run_state_method(Queue& q, BoundArgs& a) {
  std::string run_id;
  if (!a.extract(0, run_id)) return nullptr;
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return w.set_run_state(run_id, State, std::nullopt); }, none);
}

PyObject* set_workflow_run_compensated(Queue& q, BoundArgs& a) {
  std::string run_id;
  int64_t at = 0;
  if (!a.extract(0, run_id) || !a.extract(1, at)) return nullptr;
  return call(
      q,
      [&](const Storage&, const WorkflowStore& w) -> Result<void> {
        // The state goes first, and its failure returns at once, so a run whose state change
        // failed is not stamped with a completion time. Both writes run in one closure, under the
        // same call deadline.
        if (auto set = w.set_run_state(run_id, WorkflowRunState::Compensated, std::nullopt); !set) return set;
        return w.set_run_completed_at(run_id, at);
      },
      none);
}

PyObject* set_workflow_run_compensation_failed(Queue& q, BoundArgs& a) {
  std::string run_id;
  int64_t at = 0;
  std::optional<std::string> error;
  if (!a.extract(0, run_id) || !a.extract(1, at) || !a.extract(2, error)) return nullptr;
  return call(
      q,
      [&](const Storage&, const WorkflowStore& w) -> Result<void> {
        // The error is written together with the state, and the completion time follows only if
        // that succeeded. When no error was given, an empty optional is passed on.
        if (auto set = w.set_run_state(run_id, WorkflowRunState::CompensationFailed, error); !set) return set;
        return w.set_run_completed_at(run_id, at);
      },
      none);
}

PyObject* set_workflow_node_compensation_job(Queue& q, BoundArgs& a) {
  std::string run_id, node_name, job_id;
  int64_t at = 0;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, job_id) || !a.extract(3, at)) {
    return nullptr;
  }
  // Goes through the engine rather than a plain store setter, because a start can be refused. The
  // start time is the caller's, unlike `set_workflow_node_running`, which reads the clock itself.
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return start_compensation(w, run_id, node_name, job_id, at); },
      none);
}

PyObject* set_workflow_node_compensated(Queue& q, BoundArgs& a) {
  std::string run_id, node_name;
  int64_t at = 0;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, at)) return nullptr;
  // A single store call, since set_node_compensated takes the completion time along with the node;
  // the run's version needs two.
  return call(
      q, [&](const Storage&, const WorkflowStore& w) { return w.set_node_compensated(run_id, node_name, at); }, none);
}

PyObject* set_workflow_node_compensation_failed(Queue& q, BoundArgs& a) {
  std::string run_id, node_name, error;
  int64_t at = 0;
  if (!a.extract(0, run_id) || !a.extract(1, node_name) || !a.extract(2, error) || !a.extract(3, at)) {
    return nullptr;
  }
  return call(
      q,
      [&](const Storage&, const WorkflowStore& w) {
        // Python passes the error before the time, the store takes the time before the error. The
        // arguments cross over here, so keep the extract indexes and this call in step.
        return w.set_node_compensation_failed(run_id, node_name, at, error);
      },
      none);
}

// Builds the table that ties each Python name to its signature, its function and its docstring.
// The first line of each docstring, up to the "--" line, is the form CPython reads as the text
// signature, so help() and inspect show it. Its defaults are plain text: when a Signature's names
// or required count change, the docstring must be edited by hand to match.
MethodGroup moves_group() {
  MethodGroup g;
  g.order = kWorkflowMovesGroup;
  g.methods = {
      queue_method_def<kMark, mark_workflow_node_result>(
          "mark_workflow_node_result",
          "mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)\n"
          "--\n\nRecord the terminal outcome of a workflow node's job.\n\n"
          "None when the job is no workflow node job; otherwise `(run_id, node_name, final_state)`, where\n"
          "final_state is \"completed\" or \"failed\" for the one report that ended the run, else None. A node\n"
          "takes one outcome: a repeated or late report changes nothing."),
      queue_method_def<kNodeReport, report_workflow_node>(
          "_report_workflow_node",
          "_report_workflow_node($self, run_id, node_name, succeeded, error=None)\n--\n\n"
          "Record the terminal outcome of a workflow node whose job this worker settled (the workflow tracker's).\n\n"
          "Like `mark_workflow_node_result`, with the node already known: the job is not read."),
      queue_method_def<kNodeReports, report_workflow_nodes>(
          "_report_workflow_nodes",
          "_report_workflow_nodes($self, run_ids, node_names, succeeded, errors)\n--\n\n"
          "Record the outcomes of several workflow nodes whose jobs this worker settled (the workflow tracker's),\n"
          "their settlements in one store step.\n\n"
          "The i-th report is (run_ids[i], node_names[i], succeeded[i], errors[i]), each as `_report_workflow_node`."),
      queue_method_def<kReconcile, reconcile_workflow_node>(
          "_reconcile_workflow_node",
          "_reconcile_workflow_node($self, run_id, node_name, job_id, run_open)\n--\n\n"
          "Settle an open workflow node from its job, as the reconciliation pass does (the workflow tracker's).\n\n"
          "The engine judges the job: \"open\" (running, or failed on its way to a retry; or gone while its id\n"
          "is new) and \"pending\" change nothing; \"completed\" and \"failed\" settle the node as the job\n"
          "ended (a job gone once its id is no longer new: failed, \"job {id} not found\"); \"skip\" skips it\n"
          "(its run\'s cancellation or its dependency ended the job before it ran). Under an open run\n"
          "(`run_open`) the settlement is the worker\'s report (cascade on) and the run is finalised when\n"
          "nothing is left open; under an ended run only the node changes. Returns that word."),
      queue_method_def<kRunning, set_workflow_node_running>(
          "set_workflow_node_running",
          "set_workflow_node_running($self, run_id, node_name)\n--\n\n"
          "Transition a workflow node to `Running` with a `started_at` timestamp."),
      queue_method_def<kCount, set_workflow_node_fan_out_count>(
          "set_workflow_node_fan_out_count",
          "set_workflow_node_fan_out_count($self, run_id, node_name, count)\n--\n\n"
          "Set a node's fan_out_count and transition to Running."),
      queue_method_def<kFail, fail_workflow_node>(
          "fail_workflow_node",
          "fail_workflow_node($self, run_id, node_name, error)\n--\n\nMark a workflow node as `Failed` with an "
          "error message."),
      queue_method_def<kSkip, skip_workflow_node>(
          "skip_workflow_node",
          "skip_workflow_node($self, run_id, node_name)\n--\n\nMark a single workflow node as `Skipped` and cancel "
          "its job."),
      queue_method_def<kWaiting, set_workflow_node_waiting_approval>(
          "set_workflow_node_waiting_approval",
          "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\n"
          "Transition a workflow node to `WaitingApproval` status."),
      queue_method_def<kGate, resolve_workflow_gate>(
          "resolve_workflow_gate",
          "resolve_workflow_gate($self, run_id, node_name, approved, error=None)\n--\n\n"
          "Approve or reject an approval gate node."),
      queue_method_def<kExpand, expand_fan_out_method>(
          "expand_fan_out",
          "expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, "
          "max_retries, timeout_ms, priority)\n--\n\nExpand a fan-out node into N child nodes + jobs.\n\n"
          "Child names begin with the parent's name and \"[\". The parent and its children are written\n"
          "before any child job exists, once per parent. Returns the child job ids in child order."),
      queue_method_def<kDeferred, create_deferred_job_method>(
          "create_deferred_job",
          "create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, "
          "priority)\n--\n\nCreate a job for a deferred workflow node.\n\n"
          "Only a node without a job gets one; returns the job id."),
      queue_method_def<kCheck, check_fan_out_completion_method>(
          "check_fan_out_completion",
          "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
          "Check whether all fan-out children of a parent node are terminal.\n\n"
          "`(all_succeeded, child_job_ids)` for the one call that resolves the parent, else None."),
      queue_method_def<kFinalize, finalize_run_if_terminal_method>(
          "finalize_run_if_terminal",
          "finalize_run_if_terminal($self, run_id)\n--\n\n"
          "Check whether all workflow nodes are terminal and finalize the run.\n\n"
          "\"completed\" or \"failed\" for the call that ended the run, else None."),
      queue_method_def<kCancel, cancel_workflow_run>(
          "cancel_workflow_run",
          "cancel_workflow_run($self, run_id)\n--\n\nCancel a workflow run and all of its sub-workflow "
          "descendants.\n\nA run that has already ended keeps its state and completion time."),
      queue_method_def<kWithFailures, set_run_state_method<WorkflowRunState::CompletedWithFailures>>(
          "set_workflow_run_completed_with_failures",
          "set_workflow_run_completed_with_failures($self, run_id)\n--\n\n"
          "Override a run that finalized as `Failed` to `CompletedWithFailures`."),
      queue_method_def<kCompensating, set_run_state_method<WorkflowRunState::Compensating>>(
          "set_workflow_run_compensating",
          "set_workflow_run_compensating($self, run_id)\n--\n\nSet a workflow run's state to `Compensating`."),
      queue_method_def<kCompensated, set_workflow_run_compensated>(
          "set_workflow_run_compensated",
          "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\n"
          "Set a workflow run's state to `Compensated` and stamp `completed_at`."),
      queue_method_def<kRunCompFailed, set_workflow_run_compensation_failed>(
          "set_workflow_run_compensation_failed",
          "set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)\n--\n\n"
          "Set a workflow run's state to `CompensationFailed` and stamp\n`completed_at`, with the error when given."),
      queue_method_def<kCompJob, set_workflow_node_compensation_job>(
          "set_workflow_node_compensation_job",
          "set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)\n--\n\n"
          "Mark a node as `Compensating`, recording the compensation job id\nand start time. Compensation "
          "starts once per node (from completed or compensation_failed);\na refused start cancels the "
          "compensation job and raises RuntimeError."),
      queue_method_def<kNodeCompensated, set_workflow_node_compensated>(
          "set_workflow_node_compensated",
          "set_workflow_node_compensated($self, run_id, node_name, completed_at)\n--\n\nMark a node as "
          "`Compensated`."),
      queue_method_def<kNodeCompFailed, set_workflow_node_compensation_failed>(
          "set_workflow_node_compensation_failed",
          "set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)\n--\n\n"
          "Mark a node as `CompensationFailed`, recording the error and\ncompletion time."),
  };
  return g;
}

// Registers the group while static objects are initialised, before any Python call can reach the
// class. It stands last because objects in one source file are initialised in order, so the
// signatures above are ready by then. No other code here refers to it: the methods exist only if
// this object file is linked in.
const GroupRegistrar kMovesGroup(vezadad_class(), moves_group());

}  // namespace
}  // namespace tarvon::py
