/*
 * Holds the method definitions that the module's execution slot turns into function objects. One
 * points at the log bridge's installer, the other at a function here that copies a constant table
 * into a Python list.
 */
#include "python/module_functions.h"

#include "python/log_bridge.h"
#include "python/py/convert.h"

namespace tarvon::py {
namespace {

// The settings the dashboard's generic key-value surface hides, served here
// so that every front end hides the same keys.
constexpr const char* kReservedSettingPrefixes[] = {
    "auth:", "contract:", "middleware:disabled:", "quota:", "retention:", "tarvon.webhooks", "webhook:", "webhooks:",
};

PyObject* reserved_setting_prefixes(PyObject*, PyObject*) {
  return py_call([]() -> PyObject* {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (const char* prefix : kReservedSettingPrefixes) {
      PyObject* text = PyUnicode_FromString(prefix);
      // PyList_Append takes its own reference, so `text` is released on both paths; here it may be
      // null, when creating the string failed.
      if (text == nullptr || PyList_Append(list, text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(text);
    }
    return list;
  });
}

// Both definitions are static because function objects point into them. Python reads the
// docstring's part before the `--` line as the call signature.
PyMethodDef init_def{"_init_native_logging", init_native_logging, METH_NOARGS,
                     "_init_native_logging()\n--\n\n"
                     "Switch on the bridge from native log records to Python's `logging`."};
PyMethodDef prefixes_def{"reserved_setting_prefixes", reserved_setting_prefixes, METH_NOARGS,
                         "reserved_setting_prefixes()\n--\n\n"
                         "The settings-key prefixes the dashboard hides, in a new list."};

}  // namespace

PyMethodDef* init_native_logging_def() { return &init_def; }
PyMethodDef* reserved_setting_prefixes_def() { return &prefixes_def; }

}  // namespace tarvon::py
