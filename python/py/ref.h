// Ref: one owned reference to a Python object.
//
// The reference is given back (Py_XDECREF) when the Ref goes away, so a
// function may leave on any path without leaking. Use only while holding the
// interpreter lock. On a thread the interpreter ends at exit (gil.h) the
// reference is left to the interpreter instead.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/py/gil.h"

namespace tarvon::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null, e.g. a failed call's result).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr && may_touch_python()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace tarvon::py
