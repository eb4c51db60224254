/*
 * Reads the running interpreter's module table and import path through the C API and turns the
 * text found there into file-system bytes, so that a failed lookup or conversion only shortens or
 * empties the result.
 */
#include "python/prefork/parent_package.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>

#include "python/py/ref.h"

namespace tarvon::py {

std::string parent_package_root() {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  // Each step hands null on when the one before it failed, so the single test of `encoded` below
  // covers them all.
  Ref package = Ref::steal(modules != nullptr ? PyMapping_GetItemString(modules, "tarvon") : nullptr);
  Ref file = Ref::steal(package ? PyObject_GetAttrString(package.get(), "__file__") : nullptr);
  Ref encoded = Ref::steal(file && PyUnicode_Check(file.get()) ? PyUnicode_EncodeFSDefault(file.get()) : nullptr);
  if (!encoded) {
    // Also reached with no exception set, as when `__file__` is not text; clearing is harmless
    // then.
    PyErr_Clear();
    return {};
  }
  // .../<root>/tarvon/__init__.py
  const std::filesystem::path init(std::string(PyBytes_AS_STRING(encoded.get()),
                                               static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))));
  // "/srv/lib/tarvon/__init__.py" gives "/srv/lib"; a relative "tarvon/__init__.py" gives an empty
  // string, just as a failure does.
  return init.parent_path().parent_path().string();
}

std::vector<std::string> parent_import_path() {
  std::vector<std::string> out;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (path == nullptr || !PyList_Check(path)) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(path); ++i) {
    PyObject* entry = PyList_GET_ITEM(path, i);  // borrowed
    if (!PyUnicode_Check(entry)) continue;
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(entry));
    if (!encoded) {
      PyErr_Clear();
      continue;
    }
    // A NUL cannot be passed on a command line (nor name a folder).
    std::string text(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    // The explicit length above keeps an inner NUL visible here; built from the pointer alone, the
    // entry would be cut short and pass.
    if (text.find('\0') == std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tarvon::py
