// The bridge from native log records to Python's `logging`.
//
// Off until `_init_native_logging()` is called (records before that are
// dropped by the engine's log sink, never buffered), then on for the rest of
// the process; a second call keeps the first bridge.
//
// The native side never takes the interpreter lock: a thread that logs may
// hold a store connection or a lock that a Python thread (holding the
// interpreter lock) waits for, and taking the lock there would deadlock. The
// sink only appends the record to a bounded in-memory queue (records beyond
// the bound are counted and dropped, and the count is reported by a warning
// at the next drain). The queue is drained into `logging` by a thread that
// already holds the interpreter lock:
//   - on entry to and exit from every function and method of the module
//     (through `py_call`), so records show up at the latest when Python code
//     next calls into the module;
//   - by `drain_native_logs()`, which long-running native loops that Python
//     waits on (the worker) call whenever they hold the interpreter lock.
// A child forked from the process starts with an empty queue: the records
// its parent had queued are the parent's alone.
// A record with target `a::b::c` goes to the logger named `a.b.c` at level
// error 40, warn 30, info 20, debug 10; native records above debug are not
// produced.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/py/errors.h"

namespace tarvon::py {

// `_init_native_logging()`: installs the bridge; None, or an error when
// `logging` cannot be imported ("Failed to initialize python logging").
PyObject* init_native_logging(PyObject* module, PyObject* unused);

// Hands queued native records to Python `logging`. Needs the interpreter
// lock. With an exception already set it hands nothing (the records wait).
// Errors of the logging machinery itself (Exceptions) are swallowed; an
// exception that a signal handler raised meanwhile (KeyboardInterrupt) is
// kept set, the records not yet handed over wait for the next drain, and
// the answer is false. Cheap when nothing is queued.
[[nodiscard]] bool drain_native_logs();

// Runs a module entry point's body with the queued records drained before
// and after it (a signal handler raising during a drain fails the call with
// its exception); a C++ exception escaping the body becomes the fault
// exception (see guarded()).
template <typename F>
PyObject* py_call(F&& body) {
  if (!drain_native_logs()) return nullptr;
  PyObject* result = guarded(std::forward<F>(body));
  if (result != nullptr && !drain_native_logs()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

}  // namespace tarvon::py
