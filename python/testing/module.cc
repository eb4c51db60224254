// The test-only extension module tarvon._tarvon_testing.
//
// It has no attributes: the Python tests load its file with ctypes and call
// the tarvon_testing_* entry points (hooks.cc, hooks_exec.cc), which reach
// into tarvon._tarvon's internals. It is linked against that module, so both
// share one copy of the engine: the classes it hands out are the module's
// own, and native log records reach the module's log bridge.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "tarvon._tarvon_testing",
                          "Test-only entry points into tarvon._tarvon, for ctypes.",
                          -1,  // no module state, no methods, no slots
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

// The entry points use the module's classes and log bridge: tarvon._tarvon
// has run its initialisation before any of them can be called.
PyMODINIT_FUNC PyInit__tarvon_testing() {
  PyObject* engine = PyImport_ImportModule("tarvon._tarvon");
  if (engine == nullptr) return nullptr;
  Py_DECREF(engine);
  return PyModule_Create(&module_def);
}
