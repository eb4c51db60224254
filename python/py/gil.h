// Interpreter-lock guards.
//
// ReleaseGil: gives the interpreter lock up for the guard's scope (a storage
// call, a channel wait, a join) and takes it back on every exit path. Inside
// the scope no Python object may be touched: convert arguments to native
// values first.
//
// AcquireGil: takes the interpreter lock on a thread that may or may not hold
// it (a native thread handing something to Python) and restores the previous
// state at scope end. Never take it while holding a lock or a store
// connection another thread may wait for while holding the interpreter lock.
//
// Interpreter exit: a thread that would take the lock back while the
// interpreter finalises (a worker on a daemon thread when the main thread
// ends) stops there for good instead: the interpreter would end the thread
// by unwinding it from inside a destructor, which aborts the process. The
// process then exits with the status the program gave it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tarvon::py {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Blocks the calling thread until the process ends.
[[noreturn]] void park_until_exit();

// Parks the calling thread when the interpreter is finalising.
inline void park_if_finalizing() {
  if (interpreter_finalizing()) park_until_exit();
}

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  // May unwind the thread (the interpreter's own thread exit, when
  // finalisation begins while it waits for the lock), so not noexcept.
  ~ReleaseGil() noexcept(false) {
    park_if_finalizing();
    PyEval_RestoreThread(state_);
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

class AcquireGil {
 public:
  AcquireGil() : state_((park_if_finalizing(), PyGILState_Ensure())) {}
  ~AcquireGil() { PyGILState_Release(state_); }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the interpreter lock released and returns its result.
template <typename F>
auto without_gil(F&& work) {
  ReleaseGil released;
  return std::forward<F>(work)();
}

}  // namespace tarvon::py
