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

// A new dict holding `items` in the given order. Each value is a new
// reference the dict takes over; a null value (its conversion failed, the
// error set) fails the whole build, and every value is released either way.
inline PyObject* py_dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  std::vector<Ref> values;
  values.reserve(items.size());
  for (const auto& item : items) values.push_back(Ref::steal(item.second));
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  std::size_t i = 0;
  for (const auto& item : items) {
    if (!values[i] || PyDict_SetItemString(dict.get(), item.first, values[i].get()) < 0) return nullptr;
    ++i;
  }
  return dict.release();
}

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

// A METH_FASTCALL | METH_KEYWORDS function as the method table stores it.
inline PyCFunction as_method(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tarvon::py
