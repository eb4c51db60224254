/*
 * Moves a pending Python exception into owned references and renders it as text; of the two call
 * helpers, one leaves its error pending for the caller and the other swallows it.
 */
#include "python/executor/py_error.h"

#include "python/py/convert.h"

namespace tarvon::py {

PyErrorParts fetch_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // Fetching does not set the value's own __traceback__; without this, code formatting from the
  // value alone would show no stack.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PyErrorParts parts{Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
  return parts;
}

namespace {

std::string type_qualname(PyObject* type) {
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
  std::string text;
  if (name && convert(name.get(), text)) return text;
  PyErr_Clear();
  // For a static type tp_name may include the module path, unlike __qualname__.
  if (PyType_Check(type)) return reinterpret_cast<PyTypeObject*>(type)->tp_name;
  return "<unknown>";
}

}  // namespace

std::string error_display(const PyErrorParts& error) {
  std::string text = type_qualname(error.type.get());
  // A null value reads as "None"; KeyError("x") gives "KeyError: 'x'", because str() of a KeyError
  // quotes its key.
  Ref shown = Ref::steal(PyObject_Str(error.value ? error.value.get() : Py_None));
  std::string message;
  if (shown && convert(shown.get(), message)) return text + ": " + message;
  PyErr_Clear();
  return text + ": <exception str() failed>";
}

Ref import_attr(const char* module, const char* attr) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return Ref();
  return Ref::steal(PyObject_GetAttrString(mod.get(), attr));
}

bool call_discarding_errors(PyObject* fn) {
  Ref result = Ref::steal(PyObject_CallNoArgs(fn));
  if (result) return true;
  PyErr_Clear();
  return false;
}

}  // namespace tarvon::py
