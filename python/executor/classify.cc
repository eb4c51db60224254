/*
 * Decides what an exception raised by a task means for its job: a sleep, a cancellation, or a
 * failure with an error text and a retry verdict. classify_task_failure takes the interpreter lock
 * and clears any pending error, then classify_locked tries the three cases in that order. Failed
 * lookups and conversions on the way are cleared and replaced by a default, so they change the
 * outcome instead of raising.
 */
#include "python/executor/classify.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "python/py/convert.h"
#include "python/py/gil.h"

namespace tarvon::py {
namespace {

// issubclass(type, cls) with a raising test counted as no match.
bool is_subclass(PyObject* type, PyObject* cls) {
  const int r = PyObject_IsSubclass(type, cls);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

bool is_subclass_of(PyObject* type, const char* module, const char* attr) {
  Ref cls = import_attr(module, attr);
  // A class that cannot be imported counts as no match.
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  return is_subclass(type, cls.get());
}

std::optional<int64_t> sleep_wake_at(const PyErrorParts& e) {
  if (!is_subclass_of(e.type.get(), "tarvon.steps.errors", "StepSleepSignal")) return std::nullopt;
  Ref wake = Ref::steal(PyObject_GetAttrString(e.value.get(), "wake_at"));
  int64_t wake_at = 0;
  // A sleep signal without a usable wake_at is no sleep; it goes on to the later cases.
  if (!wake || !convert(wake.get(), wake_at)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return wake_at;
}

// The result is borrowed: `e` or the interpreter owns it.
PyObject* traceback_or_none(const PyErrorParts& e) { return e.traceback ? e.traceback.get() : Py_None; }

std::optional<std::string> encoded_text(const PyErrorParts& e) {
  Ref encode = import_attr("tarvon.task_errors", "encode_from_parts");
  Ref text = encode ? Ref::steal(PyObject_CallFunctionObjArgs(encode.get(), e.type.get(), e.value.get(),
                                                               traceback_or_none(e), nullptr))
                    : Ref();
  std::string out;
  // Anything but a str, None for example, sends the caller on to the formatted traceback.
  if (text && PyUnicode_Check(text.get()) && convert(text.get(), out)) return out;
  PyErr_Clear();
  return std::nullopt;
}

// traceback.format_exception(...): a sequence of str (a str itself is
// refused), joined without separator.
std::optional<std::string> formatted_text(const PyErrorParts& e) {
  Ref format = import_attr("traceback", "format_exception");
  Ref lines = format ? Ref::steal(PyObject_CallFunctionObjArgs(format.get(), e.type.get(), e.value.get(),
                                                               traceback_or_none(e), nullptr))
                     : Ref();
  std::vector<std::string> parts;
  if (lines && convert(lines.get(), parts)) {
    std::string out;
    for (const std::string& p : parts) out += p;
    return out;
  }
  PyErr_Clear();
  return std::nullopt;
}

// Three sources in order of preference: the encoded form, the formatted traceback, then the plain
// display, which is the last resort.
std::string chosen_failure_text(const PyErrorParts& e) {
  if (auto text = encoded_text(e)) return *text;
  if (auto text = formatted_text(e)) return *text;
  return error_display(e);
}

// A NUL written as the four characters "\x00", as tarvon.task_errors does
// for the other executors: PostgreSQL keeps no NUL in a text, and every
// store keeps the same text.
std::string failure_text(const PyErrorParts& e) {
  std::string text = chosen_failure_text(e);
  // "a\0b" has its NUL at 1 and becomes the six characters a\x00b; the search resumes at 5, just
  // past the inserted text.
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4)) {
    text.replace(at, 1, "\\x00");
  }
  return text;
}

// True when some element of `list` (a list) is a superclass of `type`.
bool list_matches(PyObject* list, PyObject* type) {
  // The size is read anew each round and the element is held by a reference, because a subclass
  // test can run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref cls = Ref::borrow(PyList_GetItem(list, i));
    if (cls && is_subclass(type, cls.get())) return true;
  }
  PyErr_Clear();
  return false;
}

// The entry's list under `key`, or null when absent or not a list.
Ref filter_list(PyObject* entry, const char* key) {
  Ref list = Ref::borrow(PyDict_GetItemString(entry, key));
  if (list && PyList_Check(list.get())) return list;
  return Ref();
}

// The order sets the precedence: a match in dont_retry_on wins even if retry_on matches too. A
// non-empty retry_on then admits only its own classes, while an empty or absent one lets
// everything be retried, as do missing or malformed filters.
bool retry_by_filters(const PyErrorParts& e, PyObject* filters, const std::string& task_name) {
  if (filters == nullptr || !PyDict_Check(filters)) return true;
  Ref key = Ref::steal(py_str(task_name));
  Ref entry = key ? Ref::borrow(PyDict_GetItemWithError(filters, key.get())) : Ref();
  if (!entry || !PyDict_Check(entry.get())) {
    PyErr_Clear();
    return true;
  }
  if (Ref dont = filter_list(entry.get(), "dont_retry_on"); dont && list_matches(dont.get(), e.type.get())) {
    return false;
  }
  Ref only = filter_list(entry.get(), "retry_on");
  if (only && PyList_Size(only.get()) > 0) return list_matches(only.get(), e.type.get());
  return true;
}

bool should_retry(const PyErrorParts& e, PyObject* filters, const std::string& task_name) {
  Ref flag = Ref::steal(PyObject_GetAttrString(e.value.get(), "tarvon_should_retry"));
  if (!flag) PyErr_Clear();
  // Only a real bool on the exception overrides the filters; a 1 or None there is ignored.
  if (flag && PyBool_Check(flag.get())) return flag.get() == Py_True;
  return retry_by_filters(e, filters, task_name);
}

TaskOutcome classify_locked(const PyErrorParts& e, PyObject* filters, const Job& job, int64_t wall_time_ns) {
  if (auto wake_at = sleep_wake_at(e)) {
    log_info(kWorkerLogTarget, "[tarvon] Task " + job.task_name + " [" + job.id + "] sleeping until " +
                                   std::to_string(*wake_at));
    return TaskSlept{job.id, job.task_name, *wake_at, wall_time_ns};
  }
  if (is_subclass_of(e.type.get(), "tarvon.exceptions", "TaskCancelledError")) {
    return TaskCancelled{job.id, job.task_name, wall_time_ns};
  }
  TaskFailure failure;
  failure.job_id = job.id;
  failure.error = failure_text(e);
  failure.task_name = job.task_name;
  failure.wall_time_ns = wall_time_ns;
  failure.retry_count = job.retry_count;
  failure.max_retries = job.max_retries;
  // The verdict looks at the exception and the filters, not at retry_count against max_retries;
  // both numbers travel along in the outcome.
  failure.should_retry = should_retry(e, filters, job.task_name);
  failure.timed_out = false;
  log_failed_attempt(failure);
  return failure;
}

}  // namespace

void log_failed_attempt(const TaskFailure& failure) {
  log_error(kWorkerLogTarget, "[tarvon] Task " + failure.task_name + " [" + failure.job_id + "] failed: " +
                                  failure.error);
}

TaskOutcome classify_task_failure(PyErrorParts&& error, PyObject* retry_filters, const Job& job,
                                  int64_t wall_time_ns) {
  AcquireGil gil;
  // Declared after `gil`, so its Python references are released while the interpreter lock is
  // still held.
  PyErrorParts e = std::move(error);
  // Whatever was pending belongs to nobody now; the checks below start clean.
  PyErr_Clear();
  return classify_locked(e, retry_filters, job, wall_time_ns);
}

}  // namespace tarvon::py
