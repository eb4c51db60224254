// The extension module tarvon._tarvon.
//
// Importing it runs no engine logic: it opens no store, installs no logger
// and starts no thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef tarvon_module = {
    PyModuleDef_HEAD_INIT,
    "tarvon._tarvon",
    "Native core of tarvon: durable job queue, task runner and workflow engine.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tarvon(void) { return PyModuleDef_Init(&tarvon_module); }
