// SharedObject: a Python object shared between native threads.
//
// The executor hands the task registry, the retry filters, the asyncio
// executor and the worker's step handle to threads that live longer than
// any one Python call. A SharedObject keeps one reference for all of its
// copies; the last copy to go gives the reference back, taking the
// interpreter lock for that itself, so copies may be made and dropped on
// any thread with or without the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/py/gil.h"

namespace tarvon::py {

class SharedObject {
 public:
  SharedObject() = default;

  // Adds a reference to `o` (a borrowed reference; may be null). Needs the
  // interpreter lock.
  static SharedObject borrow(PyObject* o) {
    if (o == nullptr) return SharedObject();
    Py_INCREF(o);
    return SharedObject(o);
  }

  // The object (a borrowed reference); touch it only with the lock held.
  PyObject* get() const { return object_.get(); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  struct Release {
    void operator()(PyObject* o) const {
      // At interpreter exit the reference goes with the interpreter, unless
      // this is the thread that runs the exit: another would park for good.
      if (!Py_IsInitialized() || exit_guard().must_park()) return;
      AcquireGil gil;
      Py_DECREF(o);
    }
  };
  explicit SharedObject(PyObject* o) : object_(o, Release{}) {}

  std::shared_ptr<PyObject> object_;
};

}  // namespace tarvon::py
