// The test-only extension module tarvon._tarvon_testing.
//
// It has no attributes: the Python tests load its file with ctypes and call
// the tarvon_testing_* entry points (hooks.cc, hooks_exec.cc), which reach
// into tarvon._tarvon's internals. It is linked against that module, so both
// share one copy of the engine: the classes it hands out are the module's
// own, and native log records reach the module's log bridge.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/testing/testing_api.h"

namespace {

// The entry points use the module's classes and log bridge: make sure
// tarvon._tarvon has run its initialisation before any of them is called.
int exec_module(PyObject*) {
  PyObject* engine = PyImport_ImportModule("tarvon._tarvon");
  if (engine == nullptr) return -1;
  Py_DECREF(engine);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvon._tarvon_testing",
    "Test-only entry points into tarvon._tarvon, for ctypes.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tarvon_testing() { return PyModuleDef_Init(&module_def); }
