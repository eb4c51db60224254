// The extension module tarvon._tarvon.
//
// Multi-phase initialisation: PyInit__tarvon only hands over the definition;
// the execution slot fills the module with its attributes, in a fixed order,
// each name also appended to `__all__`. Importing runs no engine logic: it
// opens no store, installs no logger and starts no thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/attach/attached_steps.h"
#include "python/attach/executor_object.h"
#include "python/log_bridge.h"
#include "python/py/gil.h"
#include "python/module_functions.h"
#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_job.h"
#include "python/py_job_permit.h"
#include "python/py_queue/vezadad.h"
#include "python/py_queue/workflow_builder.h"
#include "python/py_queue/workflow_values.h"
#include "python/py_result_sender.h"
#include "python/py_task_config.h"
#include "python/py_worker_steps/session.h"
#include "python/py_worker_steps/step_errors.h"
#include "python/py_worker_steps/worker_steps.h"

namespace tarvon::py {
namespace {

// Appends `name` to `__all__` (created when missing), then sets the attribute.
bool add(PyObject* module, const char* name, PyObject* value_new_ref) {
  // Takes over the caller's reference at once, so every return below releases it. A null value
  // means its constructor failed with an exception set; answering false here lets callers pass a
  // constructor call straight in as the argument.
  Ref value = Ref::steal(value_new_ref);
  if (!value) return false;
  PyObject* dict = PyModule_GetDict(module);
  // Borrowed, and null without an exception when the key is absent, as it is for the first name
  // added to a new module.
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    // Stays valid after `fresh` drops its reference at the end of this block, because the dict now
    // holds one of its own.
    all = fresh.get();
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all, key.get()) < 0) return false;
  return PyObject_SetAttr(module, key.get(), value.get()) == 0;
}

// Binds the module as the function's self and its name as `__module__`. The function object keeps
// the pointer `def`, not a copy, so the definition must outlive it.
PyObject* function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(def, module, module_name.get());
}

// Gives add() a new reference to consume, leaving the one behind cls.type() in place. A null type
// passes through uncounted and add() turns it into a failure.
PyObject* class_object(ClassDef& cls) {
  PyTypeObject* type = cls.type();
  Py_XINCREF(type);
  return reinterpret_cast<PyObject*>(type);
}

// guarded() works with object results, so the body answers None or null, and the end maps that to
// what an execution slot returns: 0, or -1 with the exception set.
int exec_module(PyObject* module) {
  PyObject* result = guarded([module]() -> PyObject* {
    // PyModule_GetDict and PyModule_GetNameObject, used for the attributes below, need a real
    // module object.
    if (!PyModule_Check(module)) return raise_cannot_convert(module, "PyModule");
    if (!install_exit_guard()) return nullptr;
    // The chain stops at the first failure, so no later constructor runs with an exception already
    // set. If PyLong_FromLong returned null, for example, add() would answer false and
    // vezadad_class() would not be reached.
    const bool ok = add(module, "_init_native_logging", function(module, init_native_logging_def())) &&
                    add(module, "reserved_setting_prefixes", function(module, reserved_setting_prefixes_def())) &&
                    add(module, "WORKER_PROTOCOL_VERSION", PyLong_FromLong(kWorkerProtocolVersion)) &&
                    add(module, "CAP_STEPS", PyUnicode_FromString(kCapSteps)) &&
                    add(module, "CAP_LEASE", PyUnicode_FromString(kCapLease)) &&
                    add(module, "VeZadad", class_object(vezadad_class())) &&
                    add(module, "PyJob", class_object(pyjob_class())) &&
                    add(module, "PyTaskConfig", class_object(task_config_class())) &&
                    add(module, "StepSession", class_object(step_session_class())) &&
                    add(module, "StepDecision", class_object(step_decision_class())) &&
                    add(module, "StepSleepOutcome", class_object(step_sleep_outcome_class())) &&
                    add(module, "WorkerSteps", class_object(worker_steps_class())) &&
                    add(module, "AttachedSteps", class_object(attached_steps_class())) &&
                    add(module, "derive_step_key", function(module, derive_step_key_def())) &&
                    add(module, "Executor", class_object(executor_class())) &&
                    add(module, "PyResultSender", class_object(result_sender_class())) &&
                    add(module, "PyJobPermit", class_object(job_permit_class())) &&
                    add(module, "PyWorkflowBuilder", class_object(workflow_builder_class())) &&
                    add(module, "PyWorkflowHandle", class_object(workflow_handle_class())) &&
                    add(module, "PyWorkflowRunStatus", class_object(workflow_run_status_class())) &&
                    add(module, "PyWorkflowRun", class_object(workflow_run_class())) &&
                    add(module, "PyWorkflowRunNode", class_object(workflow_run_node_class()));
    if (!ok) return nullptr;
    Py_RETURN_NONE;
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// Py_mod_gil is defined only by newer Python headers. Declaring the lock as used makes a
// free-threaded interpreter enable it on import; the log bridge's logger map, which has no mutex,
// relies on that lock. The zero entry ends the array.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// Multi-phase initialisation needs a size that is not negative; 0 means no per-module state. The
// method table is null because exec_module adds the functions itself.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tarvon", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarvon::py

PyMODINIT_FUNC PyInit__tarvon(void) { return PyModuleDef_Init(&tarvon::py::module_def); }
