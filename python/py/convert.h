// Conversions between Python values and native values.
//
// Argument conversions: `convert(o, out)` fills `out` or returns false with
// the conversion's exception set:
//   str                         -> std::string (only a str)
//   int                         -> int32_t, uint32_t: OverflowError "number too
//                                  large to fit in target type" / "number too
//                                  small to fit in target type" outside the range;
//                                  int64_t, uint64_t: the interpreter's own
//                                  OverflowError outside the range
//   float                       -> double (an int is accepted)
//   bool                        -> bool (only a bool)
//   bytes-like                  -> ByteString (bytes, bytearray or a sequence of
//                                  integers 0 to 255; a str is refused)
//   None or T                   -> std::optional<T>
//   sequence (not a str)        -> std::vector<T>
//   dict with str keys          -> DictEntries<T>, in the dict's order
// A type mismatch is TypeError "'{type}' object cannot be converted to '{target}'".
//
// `extract_arg(o, name, out)` is convert() with a TypeError reworded as
// "argument '{name}': {message}"; other exceptions pass unchanged.
//
// Result conversions (py_str, py_int, ...) return a new reference or null
// with the exception set. All of these need the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvon::py {

struct ByteString {
  std::string bytes;
};

template <typename T>
struct DictEntries {
  std::vector<std::pair<std::string, T>> entries;
};

bool convert(PyObject* o, std::string& out);
bool convert(PyObject* o, uint16_t& out);
bool convert(PyObject* o, int32_t& out);
bool convert(PyObject* o, uint32_t& out);
bool convert(PyObject* o, int64_t& out);
bool convert(PyObject* o, uint64_t& out);
bool convert(PyObject* o, double& out);
bool convert(PyObject* o, bool& out);
bool convert(PyObject* o, ByteString& out);

template <typename T>
bool convert(PyObject* o, std::optional<T>& out);
template <typename T>
bool convert(PyObject* o, std::vector<T>& out);
template <typename T>
bool convert(PyObject* o, DictEntries<T>& out);

// True when `o` may be read as a sequence of values (a str may not); false
// with TypeError set otherwise.
bool check_sequence(PyObject* o);

template <typename T>
bool convert(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!convert(o, value)) return false;
  out = std::move(value);
  return true;
}

template <typename T>
bool convert(PyObject* o, std::vector<T>& out) {
  if (!check_sequence(o)) return false;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(o, i);
    if (item == nullptr) return false;
    T value{};
    const bool ok = convert(item, value);
    Py_DECREF(item);
    if (!ok) return false;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return true;
}

// TypeError for anything but a dict; false with the error set.
bool check_dict(PyObject* o);

template <typename T>
bool convert(PyObject* o, DictEntries<T>& out) {
  if (!check_dict(o)) return false;
  DictEntries<T> result;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::pair<std::string, T> entry;
    if (!convert(key, entry.first) || !convert(value, entry.second)) return false;
    result.entries.push_back(std::move(entry));
  }
  out = std::move(result);
  return true;
}

// Rewords a pending TypeError or OverflowError as "argument '{name}': {message}",
// keeping its type; a UnicodeEncodeError (a lone surrogate) becomes a
// ValueError worded the same way.
void reword_argument_error(std::string_view name);

template <typename T>
bool extract_arg(PyObject* o, std::string_view name, T& out) {
  if (convert(o, out)) return true;
  reword_argument_error(name);
  return false;
}

// The UTF-8 text of `o` when it is a str that has one, viewed in place
// (valid while `o` lives); nullopt otherwise, with no Python error left set
// (a lone surrogate has no UTF-8 form). For walking keys that may be
// anything, where the ones that are not text are skipped.
std::optional<std::string_view> utf8_text(PyObject* o);

PyObject* py_str(std::string_view text);
PyObject* py_bytes(std::string_view bytes);
PyObject* py_int(int64_t n);
PyObject* py_uint(uint64_t n);
PyObject* py_float(double x);
PyObject* py_bool(bool b);
inline PyObject* py_none() { Py_RETURN_NONE; }

// None for an absent value, else `make(*value)`.
template <typename T, typename F>
PyObject* py_optional(const std::optional<T>& value, F make) {
  if (!value) return py_none();
  return make(*value);
}

// A new dict holding the entries in order. Takes ownership of every value
// (null values included: the first one makes the result null with the
// Python error kept).
PyObject* ordered_dict(std::initializer_list<std::pair<const char*, PyObject*>> entries);

// A new list with `make(element)` per element.
template <typename T, typename F>
PyObject* py_list(const std::vector<T>& values, F make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace tarvon::py
