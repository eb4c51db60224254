// Interpreter-lock guards.
//
// ReleaseGil: gives the interpreter lock up for the guard's scope (a storage
// call, a channel wait, a join) and takes it back on every exit path. Inside
// the scope no Python object may be touched: convert arguments to native
// values first.
//
// AcquireGil: takes the interpreter lock on a thread that may or may not hold
// it (a native thread handing something to Python) and restores the previous
// state at scope end. A native thread that does so per job keeps its thread
// state with KeepThreadState. Never take it while holding a lock or a store
// connection another thread may wait for while holding the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tarvon::py {

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

class AcquireGil {
 public:
  AcquireGil() : state_(PyGILState_Ensure()) {}
  ~AcquireGil() { PyGILState_Release(state_); }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// KeepThreadState: gives a native thread one Python thread state for as long
// as the guard lives (construct it first thing on the thread, without the
// interpreter lock). Without it every AcquireGil on a thread that has no
// state creates one and destroys it again on release; with it they only
// take and give back the lock. At interpreter shutdown the state is left to
// the interpreter.
class KeepThreadState {
 public:
  KeepThreadState() : outer_(PyGILState_Ensure()), saved_(PyEval_SaveThread()) {}
  ~KeepThreadState() {
    if (_Py_IsFinalizing()) return;
    PyEval_RestoreThread(saved_);
    PyGILState_Release(outer_);
  }
  KeepThreadState(const KeepThreadState&) = delete;
  KeepThreadState& operator=(const KeepThreadState&) = delete;

 private:
  PyGILState_STATE outer_;
  PyThreadState* saved_;
};

// Runs `work` with the interpreter lock released and returns its result.
template <typename F>
auto without_gil(F&& work) {
  ReleaseGil released;
  return std::forward<F>(work)();
}

}  // namespace tarvon::py
