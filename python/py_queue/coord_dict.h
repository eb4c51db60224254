// Small dict builders for the coordination methods' results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "python/py/convert.h"
#include "python/py/ref.h"

namespace tarvon::py {

// A new dict {key: value} of a text-to-text map, in the map's order.
inline PyObject* build_py_dict_from_string_map(const std::vector<std::pair<std::string, std::string>>& map) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    Ref k = Ref::steal(py_str(key));
    Ref v = Ref::steal(py_str(value));
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace tarvon::py
