// The frame every method of a class holding a native T runs in
// (METH_FASTCALL | METH_KEYWORDS):
//   1. queued native log records are drained into Python `logging`;
//   2. the arguments are bound to the method's parameter list (the binding
//      TypeErrors name the method); for a class whose methods hand their
//      texts to a store (kTextsReachAStore), every text argument is held to
//      hold no NUL (check_texts_hold_no_nul, python/py/checks.h);
//   3. a shared borrow of the object is taken for the call and given back on
//      every exit path, before the closing drain runs;
//   4. body(value, bound) converts the arguments (BoundArgs::extract, in
//      parameter order), validates, does its work (releasing the interpreter
//      lock with ReleaseGil around storage calls where it may) and converts
//      the result;
//   5. a C++ exception escaping the body becomes the fault exception.
// quiet_method_frame is the same without the drains, for a method a signal
// handler calls.
//
//   PyObject* get_job(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//     return method_frame<Queue>(self, kGetJob, args, n, kw, [](Queue& q, BoundArgs& a) -> PyObject* {...});
//   }
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/log_bridge.h"
#include "python/py/binder.h"
#include "python/py/cell.h"
#include "python/py/checks.h"

namespace tarvon::py {

// Set for the classes whose method arguments reach a store as text; the
// class's header specialises it before any method uses the frame.
template <typename T>
inline constexpr bool kTextsReachAStore = false;

// Steps 2 to 4, shared by both frames.
template <typename T, typename Body>
PyObject* bound_method_body(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, Body& body) {
  BoundArgs bound(sig);
  if (!bound.bind(args, nargs, kwnames)) return nullptr;
  if constexpr (kTextsReachAStore<T>) {
    if (!check_texts_hold_no_nul(bound)) return nullptr;
  }
  Cell<T>* cell = Cell<T>::of(self);
  SharedBorrow borrow(cell->borrow);
  if (!borrow.ok()) return nullptr;
  return body(cell->value(), bound);
}

template <typename T, typename Body>
PyObject* method_frame(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Body&& body) {
  return py_call([&]() -> PyObject* { return bound_method_body<T>(self, sig, args, nargs, kwnames, body); });
}

// The frame without the drains of step 1 and the closing one, for a method
// a signal handler calls (request_shutdown): a handler runs between two
// bytecodes of whatever the thread was doing, perhaps a logging handler's
// own write, and a record handed to that handler there would meet its
// stream mid-write. The records wait for the next ordinary call.
template <typename T, typename Body>
PyObject* quiet_method_frame(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Body&& body) {
  return guarded([&]() -> PyObject* { return bound_method_body<T>(self, sig, args, nargs, kwnames, body); });
}

}  // namespace tarvon::py
