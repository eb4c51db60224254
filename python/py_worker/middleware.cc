/*
 * Turns one settled job outcome into calls on the Python queue object.
 * dispatch_middleware_events() decides whether the outcome concerns the workflow tracker, the
 * events and hooks, or neither, and returns before touching Python when it is neither. The helpers
 * share one convention: false or an empty Ref means a Python error is pending, and callers stop at
 * once and pass that up. Only the top function, and the hook loop for errors raised by single
 * hooks, take the error off and log it.
 */
#include "python/py_worker/middleware.h"

#include <optional>
#include <string>

#include "core/base/log.h"
#include "python/executor/py_error.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

// Fails with the Python error pending; the dispatch logs it.
struct Failed {};

// Whole milliseconds, rounded down: 1,999,999 ns gives 1 and 999,999 ns gives 0. A time of zero or
// less becomes None.
PyObject* duration_ms(int64_t ns) { return ns > 0 ? py_int(ns / 1'000'000) : py_none(); }

// Takes over the reference passed in, and a null value counts as failure with its error still
// pending. PyDict_SetItemString adds its own reference, so dropping ours on return is right.
bool set_item(PyObject* dict, const char* key, PyObject* value_new_ref) {
  Ref value = Ref::steal(value_new_ref);
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// A cancelled job has no "error" key, and only a retried one has "retry_count". Each step runs
// only if the one before succeeded, so no further Python call is made with an error pending.
Ref event_data(const ResultOutcome& o) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  bool ok = set_item(d.get(), "job_id", py_str(o.job_id)) && set_item(d.get(), "task_name", py_str(o.task_name));
  if (ok && o.kind != ResultOutcomeKind::Cancelled) ok = set_item(d.get(), "error", py_str(o.error));
  if (ok && o.kind == ResultOutcomeKind::Retrying) ok = set_item(d.get(), "retry_count", py_int(o.retry_count));
  if (ok) ok = set_item(d.get(), "duration_ms", duration_ms(o.wall_time_ns));
  return ok ? std::move(d) : Ref();
}

Ref make_job_context(const ResultOutcome& o) {
  Ref cls = import_attr("types", "SimpleNamespace");
  if (!cls) return cls;
  Ref ctx = Ref::steal(PyObject_CallNoArgs(cls.get()));
  if (!ctx) return ctx;
  auto set = [&](const char* name, PyObject* value_new_ref) {
    Ref v = Ref::steal(value_new_ref);
    return v && PyObject_SetAttrString(ctx.get(), name, v.get()) == 0;
  };
  // The context's retry_count is the constant 0; the outcome's own count reaches on_retry as a
  // separate argument.
  const bool ok = set("id", py_str(o.job_id)) && set("task_name", py_str(o.task_name)) &&
                  set("queue_name", py_str(o.queue)) && set("retry_count", py_int(0));
  return ok ? std::move(ctx) : Ref();
}

// Logs a hook's failure on the "tarvon" logger; false when the logging
// itself failed (the error is then pending).
bool warn_hook_failed(const char* hook) {
  // Takes the hook's exception off the interpreter first, because the logging calls below must not
  // start with one set.
  PyErrorParts error = fetch_error();
  const std::string text = std::string("middleware ") + hook + "() error: " + error_display(error);
  Ref get_logger = import_attr("logging", "getLogger");
  if (!get_logger) return false;
  Ref logger = Ref::steal(PyObject_CallFunction(get_logger.get(), "s", "tarvon"));
  if (!logger) return false;
  Ref done = Ref::steal(PyObject_CallMethod(logger.get(), "warning", "s", text.c_str()));
  return static_cast<bool>(done);
}

// Calls `hook` with `args` on every middleware of the task's chain.
bool call_middleware_hook(PyObject* queue, const std::string& task_name, const char* hook, PyObject* args) {
  // "N" hands the new string's reference to the call, so it needs no Ref of its own.
  Ref chain = Ref::steal(PyObject_CallMethod(queue, "_get_middleware_chain", "N", py_str(task_name)));
  if (!chain) return false;
  Ref it = Ref::steal(PyObject_GetIter(chain.get()));
  if (!it) return false;
  while (Ref mw = Ref::steal(PyIter_Next(it.get()))) {
    // A middleware without the hook attribute fails here and is treated like a hook that raised.
    Ref fn = Ref::steal(PyObject_GetAttrString(mw.get(), hook));
    Ref result = fn ? Ref::steal(PyObject_Call(fn.get(), args, nullptr)) : Ref();
    // An interrupt ends the loop unlogged and still pending. After other errors the loop goes on,
    // unless writing the warning failed too.
    if (!result && (error_is_interrupt() || !warn_hook_failed(hook))) return false;
  }
  // PyIter_Next returns null both at the end and on an error in the iterator, so the pending error
  // tells the two apart.
  return !PyErr_Occurred();
}

bool emit_event(PyObject* queue, const char* member, const ResultOutcome& o) {
  Ref event_type = import_attr("tarvon.events", "EventType");
  if (!event_type) return false;
  Ref kind = Ref::steal(PyObject_GetAttrString(event_type.get(), member));
  if (!kind) return false;
  Ref data = event_data(o);
  if (!data) return false;
  Ref done = Ref::steal(PyObject_CallMethod(queue, "_emit_event", "OO", kind.get(), data.get()));
  return static_cast<bool>(done);
}

bool call_with_context(PyObject* queue, const ResultOutcome& o, const char* hook) {
  Ref ctx = make_job_context(o);
  if (!ctx) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, ctx.get()));
  return args && call_middleware_hook(queue, o.task_name, hook, args.get());
}

// Hooks receive (ctx, error), or (ctx, error, count) when with_count is set. The error is a
// RuntimeError instance built from the outcome's text and passed as a plain argument, not raised.
bool call_with_error(PyObject* queue, const ResultOutcome& o, const char* hook, bool with_count) {
  Ref ctx = make_job_context(o);
  if (!ctx) return false;
  Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "N", py_str(o.error)));
  if (!error) return false;
  Ref count = with_count ? Ref::steal(py_int(o.retry_count)) : Ref();
  if (with_count && !count) return false;
  Ref args = Ref::steal(with_count ? PyTuple_Pack(3, ctx.get(), error.get(), count.get())
                                   : PyTuple_Pack(2, ctx.get(), error.get()));
  return args && call_middleware_hook(queue, o.task_name, hook, args.get());
}

// The event comes first, then on_timeout if the job timed out, then the hook for the outcome. A
// timed-out job due for retry thus gives JOB_RETRYING, on_timeout, on_retry. A raising hook does
// not break the chain, since the loop has already logged it, but a failed event skips the hooks.
bool dispatch(PyObject* queue, const ResultOutcome& o) {
  switch (o.kind) {
    case ResultOutcomeKind::Retrying:
      return emit_event(queue, "JOB_RETRYING", o) && (!o.timed_out || call_with_context(queue, o, "on_timeout")) &&
             call_with_error(queue, o, "on_retry", true);
    case ResultOutcomeKind::Dead:
      return emit_event(queue, "JOB_DEAD", o) && (!o.timed_out || call_with_context(queue, o, "on_timeout")) &&
             call_with_error(queue, o, "on_dead_letter", false);
    case ResultOutcomeKind::Cancelled:
      return emit_event(queue, "JOB_CANCELLED", o) && call_with_context(queue, o, "on_cancel");
    default:
      return true;
  }
}

// Hands a workflow step's final outcome (completed, dead, cancelled) to
// the queue's workflow tracker when `run_worker` started one:
// `report(job_id, succeeded, error, run_id, node_name)` only queues it, so
// this costs the supervisor little.
bool report_to_tracker(PyObject* queue, const ResultOutcome& o) {
  Ref tracker = Ref::steal(PyObject_GetAttrString(queue, "_workflow_tracker"));
  if (!tracker) {
    // A queue without this attribute is treated as having no tracker, which is not an error, so
    // the exception must not stay pending.
    PyErr_Clear();
    return true;
  }
  if (tracker.get() == Py_None) return true;
  const bool succeeded = o.kind == ResultOutcomeKind::Completed;
  // "N" gives away the newly made strings and None, while "O" only lends the bool singleton.
  Ref done = Ref::steal(PyObject_CallMethod(tracker.get(), "report", "NONNN", py_str(o.job_id),
                                            succeeded ? Py_True : Py_False,
                                            succeeded ? py_none() : py_str(o.error), py_str(o.workflow_run_id),
                                            py_str(o.workflow_node_name)));
  return static_cast<bool>(done);
}

}  // namespace

void dispatch_middleware_events(const ResultOutcome& outcome) {
  const bool acts = outcome.kind == ResultOutcomeKind::Retrying || outcome.kind == ResultOutcomeKind::Dead ||
                    outcome.kind == ResultOutcomeKind::Cancelled;
  // Only a workflow step's final outcome goes to the tracker: the dispatch
  // read its node, so a plain job's completion costs no Python work.
  const bool final = !outcome.workflow_run_id.empty() &&
                     (outcome.kind == ResultOutcomeKind::Completed || outcome.kind == ResultOutcomeKind::Dead ||
                      outcome.kind == ResultOutcomeKind::Cancelled);
  // Other outcomes fire no hook: they cost no Python work at all.
  if (!acts && !final) return;
  // A _queue_ref of None means there is no queue to notify, and both steps below are skipped
  // without an error.
  Ref queue = import_attr("tarvon.context", "_queue_ref");
  bool ok = static_cast<bool>(queue);
  // The tracker is told before events and hooks run, so an interrupt in a hook cannot keep a
  // step's outcome from it. If this report fails, the events and hooks of the job are skipped.
  if (ok && queue.get() != Py_None && final) ok = report_to_tracker(queue.get(), outcome);
  if (ok && queue.get() != Py_None && acts) ok = dispatch(queue.get(), outcome);
  // A signal handler's exception (Ctrl-C during a hook) stays set for the
  // supervisor.
  if (ok || error_is_interrupt()) return;
  // Fetching also clears the error, so the caller gets control back with none set.
  PyErrorParts error = fetch_error();
  log_error(kWorkerLogTarget, "[tarvon] middleware dispatch error: " + error_display(error));
}

}  // namespace tarvon::py
