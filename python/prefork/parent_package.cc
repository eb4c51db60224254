#include "python/prefork/parent_package.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>

#include "python/py/ref.h"

namespace tarvon::py {

std::string parent_package_root() {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  Ref package = Ref::steal(modules != nullptr ? PyMapping_GetItemString(modules, "tarvon") : nullptr);
  Ref file = Ref::steal(package ? PyObject_GetAttrString(package.get(), "__file__") : nullptr);
  Ref encoded = Ref::steal(file && PyUnicode_Check(file.get()) ? PyUnicode_EncodeFSDefault(file.get()) : nullptr);
  if (!encoded) {
    PyErr_Clear();
    return {};
  }
  // .../<root>/tarvon/__init__.py
  const std::filesystem::path init(std::string(PyBytes_AS_STRING(encoded.get()),
                                               static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))));
  return init.parent_path().parent_path().string();
}

}  // namespace tarvon::py
