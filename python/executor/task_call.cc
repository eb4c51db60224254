#include "python/executor/task_call.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "python/executor/classify.h"
#include "python/executor/py_error.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"

namespace tarvon::py {

int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t elapsed_ns_since(int64_t start_mono_ns) {
  const int64_t now = monotonic_now_ns();
  if (now <= start_mono_ns) return 0;
  // Both readings are non-negative steady-clock counts, so the difference fits.
  return now - start_mono_ns;
}

namespace {

constexpr std::string_view kMainPrefix = "__main__";

// A job enqueued from a script run as the main module names its task
// "__main__.f"; the worker imported the same function under its module
// path, so the first registered name ending in ".f" is taken.
Ref find_by_main_suffix(PyObject* registry, const std::string& name) {
  if (name.size() <= kMainPrefix.size() || name.compare(0, kMainPrefix.size(), kMainPrefix) != 0 ||
      name[kMainPrefix.size()] != '.') {
    return Ref();
  }
  const std::string_view suffix = std::string_view(name).substr(kMainPrefix.size());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(registry, &pos, &key, &value)) {
    const auto k = utf8_text(key);
    if (k && k->ends_with(suffix)) return Ref::borrow(value);
  }
  return Ref();
}

Ref find_task(PyObject* registry, const std::string& name) {
  if (registry == nullptr || !PyDict_Check(registry)) {
    raise_cannot_convert(registry != nullptr ? registry : Py_None, "PyDict");
    return Ref();
  }
  Ref key = Ref::steal(py_str(name));
  if (!key) return Ref();
  PyObject* found = PyDict_GetItemWithError(registry, key.get());
  if (found != nullptr) return Ref::borrow(found);
  if (PyErr_Occurred()) return Ref();
  if (Ref fallback = find_by_main_suffix(registry, name)) return fallback;
  // The job fails through the usual retry path; the warning tells the
  // operator why before the dead-letter queue does.
  log_warn(kTaskExecutorLogTarget, "[tarvon] unknown task name " + shown_text(name) +
                                       ": no task of that name is registered with this worker");
  raise(PyExc_KeyError, "task " + shown_text(name) + " not registered");
  return Ref();
}

// obj.name(arg); a tuple argument is passed as one argument.
Ref call_one(PyObject* obj, const char* name, PyObject* arg) {
  Ref fn = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!fn) return Ref();
  return Ref::steal(PyObject_CallOneArg(fn.get(), arg));
}

PyObject* optional_str(const std::optional<std::string>& v) {
  return py_optional(v, [](const std::string& s) { return py_str(s); });
}

// The attempt's claim epoch goes with the context: its durable steps are
// fenced on it, so a call that was requeued or timed out while it ran
// commits nothing once another claim runs the job.
bool set_context(PyObject* context, const Job& job, PyObject* steps, std::optional<int64_t> epoch) {
  PyObject* epoch_obj = epoch ? py_int(*epoch) : Py_NewRef(Py_None);
  if (epoch_obj == nullptr) return false;
  Ref args = Ref::steal(Py_BuildValue("(NNNNNONN)", py_str(job.id), py_str(job.task_name), py_int(job.retry_count),
                                      py_str(job.queue), optional_str(job.ns), steps != nullptr ? steps : Py_None,
                                      optional_str(job.metadata), epoch_obj));
  if (!args) return false;
  Ref set = Ref::steal(PyObject_GetAttrString(context, "_set_context"));
  if (!set) return false;
  return Ref::steal(PyObject_Call(set.get(), args.get(), nullptr)).get() != nullptr;
}

// Clears the job context, keeping the attempt's own error (if any) pending;
// whatever _clear_context raises is discarded.
void clear_context(PyObject* context) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref clear = Ref::steal(PyObject_GetAttrString(context, "_clear_context"));
  if (clear) call_discarding_errors(clear.get());
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// The pair (args, kwargs) of a job stored without a payload: a periodic
// schedule declared without arguments runs its task with none.
Ref no_arguments() { return Ref::steal(Py_BuildValue("(()N)", PyDict_New())); }

// The payload decoded by cloudpickle, or by the queue object when the
// package registered one.
Ref decode_payload(PyObject* context, PyObject* cloudpickle, const Job& job) {
  Ref payload = Ref::steal(py_bytes(job.payload));
  Ref queue = payload ? Ref::steal(PyObject_GetAttrString(context, "_queue_ref")) : Ref();
  if (!queue) return Ref();
  if (queue.get() == Py_None) {
    return job.payload.empty() ? no_arguments() : call_one(cloudpickle, "loads", payload.get());
  }
  Ref name = Ref::steal(py_str(job.task_name));
  if (!name) return Ref();
  return Ref::steal(
      PyObject_CallMethod(queue.get(), "_deserialize_payload", "OO", name.get(), payload.get()));
}

// Calls `fn` with the decoded pair (args, kwargs).
Ref call_with_payload(PyObject* fn, PyObject* decoded) {
  if (!PyTuple_Check(decoded)) return Ref::steal(raise_cannot_convert(decoded, "PyTuple"));
  const Py_ssize_t n = PyTuple_GET_SIZE(decoded);
  if (n != 2) {
    return Ref::steal(
        raise_value_error("expected payload to be a 2-tuple (args, kwargs), got " + std::to_string(n) + "-tuple"));
  }
  PyObject* args = PyTuple_GET_ITEM(decoded, 0);
  PyObject* kwargs = PyTuple_GET_ITEM(decoded, 1);
  if (kwargs != Py_None && !PyDict_Check(kwargs)) return Ref::steal(raise_cannot_convert(kwargs, "PyDict"));
  if (!PyTuple_Check(args)) return Ref::steal(raise_cannot_convert(args, "PyTuple"));
  const bool has_kwargs = kwargs != Py_None && PyDict_GET_SIZE(kwargs) > 0;
  return Ref::steal(PyObject_Call(fn, args, has_kwargs ? kwargs : nullptr));
}

// The return value encoded; none for None. False with the error set.
bool encode_result(PyObject* context, PyObject* cloudpickle, const Job& job, PyObject* value,
                   std::optional<Bytes>& out) {
  if (value == Py_None) return true;
  Ref queue = Ref::steal(PyObject_GetAttrString(context, "_queue_ref"));
  if (!queue) return false;
  Ref encoded;
  if (queue.get() == Py_None) {
    encoded = call_one(cloudpickle, "dumps", value);
  } else {
    Ref name = Ref::steal(py_str(job.task_name));
    if (!name) return false;
    encoded = Ref::steal(PyObject_CallMethod(queue.get(), "_serialize_result", "OO", name.get(), value));
  }
  if (!encoded) return false;
  if (!PyBytes_Check(encoded.get())) {
    raise_cannot_convert(encoded.get(), "PyBytes");
    return false;
  }
  out = Bytes(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

// The module from sys.modules, imported only when it is not there yet: a
// lookup costs far less than the import machinery on every attempt.
Ref loaded_module(const char* name) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return Ref();
  Ref module = Ref::steal(PyImport_GetModule(key.get()));
  if (module || PyErr_Occurred()) return module;
  return Ref::steal(PyImport_Import(key.get()));
}

// Everything that needs the interpreter lock; false with the error set.
bool attempt_locked(const TaskHandles& handles, const Job& job, std::optional<int64_t> epoch,
                    std::optional<Bytes>& result) {
  Ref cloudpickle = loaded_module("cloudpickle");
  if (!cloudpickle) return false;
  Ref fn = find_task(handles.registry.get(), job.task_name);
  if (!fn) return false;
  Ref context = loaded_module("tarvon.context");
  if (!context || !set_context(context.get(), job, handles.worker_steps.get(), epoch)) return false;
  Ref decoded = decode_payload(context.get(), cloudpickle.get(), job);
  Ref value = decoded ? call_with_payload(fn.get(), decoded.get()) : Ref();
  clear_context(context.get());
  if (!value) return false;
  return encode_result(context.get(), cloudpickle.get(), job, value.get(), result);
}

std::string seconds_text(int64_t ns) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ns) / 1e9);
  return buf;
}

std::string task_label(const Job& job) { return job.task_name + " [" + job.id + "]"; }

}  // namespace

TaskOutcome call_task_in_process(const TaskHandles& handles, const Job& job, std::optional<int64_t> epoch) {
  const int64_t start = monotonic_now_ns();
  const bool logging = log_enabled(LogLevel::Info);
  if (logging) log_info(kTaskExecutorLogTarget, "[tarvon] Task " + task_label(job) + " received");
  AcquireGil gil;
  std::optional<Bytes> result;
  if (!attempt_locked(handles, job, epoch, result)) {
    PyErrorParts error = fetch_error();
    const int64_t wall = elapsed_ns_since(start);
    return classify_task_failure(std::move(error), handles.retry_filters.get(), job, wall);
  }
  const int64_t wall = elapsed_ns_since(start);
  // A result over the bound fails the attempt further on, which logs that
  // failure: this attempt did not succeed.
  const bool kept = !result || result->size() <= handles.result_bound;
  if (logging && kept) {
    log_info(kTaskExecutorLogTarget,
             "[tarvon] Task " + task_label(job) + " succeeded in " + seconds_text(elapsed_ns_since(start)) + "s");
  }
  return TaskSuccess{job.id, job.task_name, std::move(result), wall};
}

void run_task_in_process(const TaskHandles& handles, const DispatchedJob& dispatched, const ResultSender& results) {
  TaskOutcome outcome = call_task_in_process(handles, dispatched.job, dispatched.attempt.epoch);
  set_outcome_attempt(outcome, dispatched.attempt);
  // A closed channel means the run is over; the outcome has nobody to go to.
  results.send(std::move(outcome));
}

void run_blocking_task(const TaskHandles& handles, const DispatchedJob& dispatched, const ResultSender& results,
                       Permit permit) {
  run_task_in_process(handles, dispatched, results);
  permit.release();
}

}  // namespace tarvon::py
