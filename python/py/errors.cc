/*
 * Turns native failures into pending Python exceptions and returns nullptr for the caller to pass
 * on. Plain messages go through raise(); raise_core_error() builds the exception object itself
 * when it has attributes to attach. If a step of that building fails, its own Python error stays
 * pending instead of the intended one.
 */
#include "python/py/errors.h"

#include <new>

#include "core/base/core_error.h"
#include "core/scheduler/store_health.h"

namespace tarvon::py {

PyObject* raise(PyObject* type, std::string_view text) {
  // Text that is not valid UTF-8 fails here and leaves a UnicodeDecodeError pending.
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (msg == nullptr) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject* raise_core_error(const CoreError& error) {
  const bool away = store_unavailable(error);
  const std::string& job = error.unsettled_job();
  const std::vector<std::string>& jobs = error.unsettled_jobs();
  if (!away && jobs.empty()) return raise(PyExc_RuntimeError, error.message());
  const std::string text = error.message();
  PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  if (exc == nullptr) return nullptr;
  // From here `set` stays true only while each step succeeds; once false, the later steps are
  // skipped and the failing call's error is kept.
  bool set = !away || PyObject_SetAttrString(exc, kStoreAwayAttribute, Py_True) == 0;
  if (set && !jobs.empty()) {
    // One job's id, or None beside a batch's ids.
    PyObject* id = job.empty() ? Py_NewRef(Py_None)
                               : PyUnicode_FromStringAndSize(job.data(), static_cast<Py_ssize_t>(job.size()));
    set = id != nullptr && PyObject_SetAttrString(exc, kUnsettledJobAttribute, id) == 0;
    Py_XDECREF(id);
    PyObject* ids = set ? PyList_New(static_cast<Py_ssize_t>(jobs.size())) : nullptr;
    for (size_t i = 0; ids != nullptr && i < jobs.size(); ++i) {
      PyObject* one = PyUnicode_FromStringAndSize(jobs[i].data(), static_cast<Py_ssize_t>(jobs[i].size()));
      // Drops the half-filled list, whose unset slots are null and skipped, and ends the loop.
      if (one == nullptr) Py_CLEAR(ids);
      else PyList_SET_ITEM(ids, static_cast<Py_ssize_t>(i), one);
    }
    set = ids != nullptr && PyObject_SetAttrString(exc, kUnsettledJobsAttribute, ids) == 0;
    Py_XDECREF(ids);
  }
  // Passing an instance keeps its attributes: three unsettled jobs with no single id arrive as
  // job_id None and a three-item job_ids.
  if (set) PyErr_SetObject(PyExc_RuntimeError, exc);
  Py_DECREF(exc);
  return nullptr;
}

// SystemError: the interpreter's own kind for a fault inside native code.
PyObject* raise_fault(std::string_view what) { return raise(PyExc_SystemError, what); }

// The interpreter's own messages name a type by tp_name ("int", "NoneType",
// a class's name); so do ours.
std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

PyObject* raise_cannot_convert(PyObject* o, std::string_view target) {
  std::string text = "'" + type_name(o) + "' object cannot be converted to '";
  text += target;
  text += "'";
  return raise(PyExc_TypeError, text);
}

}  // namespace tarvon::py
