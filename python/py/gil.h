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
//
// Thread states and fork: a native thread's Python thread state is made
// without the interpreter lock, under the interpreter's own lock of its list
// of thread states. os.fork() holds only the interpreter lock, so a fork by
// a task while another thread makes its state would leave that list lock
// held in the child, where Python's own first step after the fork (dropping
// the other threads' states) waits on it for good. So the guards make a
// missing state themselves, as a foreign step a fork waits for
// (fork_guard.h), rather than through PyGILState_Ensure; they drop it with
// the lock held, which a fork excludes.
//
// Interpreter exit: a thread that would take the lock back once the program
// is exiting (a worker on a daemon thread when the main thread ends) stops
// there for good instead: the interpreter would end the thread by unwinding
// it from inside a destructor, which aborts the process. The process then
// exits with the status the program gave it. "Exiting" starts at the
// module's atexit hook, before finalisation, and the hook lets threads that
// already wait for the lock take it first (at most 200 ms). A thread that
// is inside Python code then (a task a stopped worker left running) is
// ended by the interpreter when it next waits for the lock: the guards and
// references its frames hold give nothing back on the way out
// (may_touch_python), so the process exits with that status all the same.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <thread>
#include <utility>

namespace tarvon::py {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

struct ExitGuard {
  std::atomic<bool> exiting{false};
  // The thread that runs the exit (and finalises): it never parks.
  std::atomic<std::thread::id> exit_thread{};
  // Threads between deciding to take the lock and having it.
  std::atomic<int> waiting{0};

  bool must_park() const { return exiting.load() && exit_thread.load() != std::this_thread::get_id(); }
};
ExitGuard& exit_guard();

// Whether the calling thread may touch Python objects and its own thread
// state: always while the program runs; once it is exiting, the thread that
// runs the exit, and another thread only while it holds the lock before
// finalisation begins. From then on the interpreter ends every other thread
// that waits for the lock by unwinding it (a task thread in the middle of
// its task, say), and the guards and references on its way out must leave
// Python alone: its thread state and objects may already be freed. What
// they would have given back goes with the interpreter.
// ("Exiting" always starts before finalisation: the atexit hooks run first.)
inline bool may_touch_python() {
  ExitGuard& guard = exit_guard();
  if (!guard.exiting.load(std::memory_order_relaxed)) return true;
  if (guard.exit_thread.load() == std::this_thread::get_id()) return true;
  return !interpreter_finalizing() && PyGILState_Check() != 0;
}

// Registers the atexit hook that starts "exiting"; false with the Python
// error set.
bool install_exit_guard();

// Blocks the calling thread until the process ends.
[[noreturn]] void park_until_exit();

// Takes the interpreter lock back with `take` (a call that blocks until it
// has it), unless the program is exiting: then the thread parks.
template <typename F>
auto take_back_or_park(F&& take) {
  ExitGuard& guard = exit_guard();
  guard.waiting.fetch_add(1);
  if (guard.must_park()) {
    guard.waiting.fetch_sub(1);
    park_until_exit();
  }
  struct Done {
    ExitGuard& g;
    ~Done() { g.waiting.fetch_sub(1); }
  } done{guard};
  return std::forward<F>(take)();
}

class ReleaseGil {
 public:
  // A thread that does not hold the lock (one the interpreter is ending)
  // has nothing to give up: the guard then does nothing.
  ReleaseGil() : state_(PyGILState_Check() != 0 ? PyEval_SaveThread() : nullptr) {}
  // May unwind the thread (the interpreter's own thread exit, when
  // finalisation begins while it waits for the lock), so not noexcept.
  ~ReleaseGil() noexcept(false) {
    if (state_ != nullptr) take_back_or_park([this] { PyEval_RestoreThread(state_); });
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// A Python thread state for the calling thread, which has none; not yet
// its current one, the interpreter lock not taken.
PyThreadState* make_thread_state();
// Drops the calling thread's state from make_thread_state(), which it holds
// the interpreter lock with, and lets the lock go.
void drop_thread_state(PyThreadState* state);

class AcquireGil {
 public:
  AcquireGil() {
    if (PyGILState_GetThisThreadState() == nullptr) {
      made_ = make_thread_state();
      take_back_or_park([this] { PyEval_RestoreThread(made_); });
    } else {
      state_ = take_back_or_park([] { return PyGILState_Ensure(); });
    }
  }
  ~AcquireGil() {
    if (!may_touch_python()) return;
    if (made_ != nullptr) {
      drop_thread_state(made_);
    } else {
      PyGILState_Release(state_);
    }
  }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  PyThreadState* made_ = nullptr;  // a state of this guard's own
  PyGILState_STATE state_ = PyGILState_LOCKED;
};

// KeepThreadState: gives a native thread one Python thread state for as long
// as the guard lives (construct it first thing on the thread, without the
// interpreter lock). Without it every AcquireGil on a thread that has no
// state creates one and destroys it again on release; with it they only
// take and give back the lock. Once the program is exiting the state is
// left to the interpreter: the thread neither parks nor takes the lock to
// drop it.
class KeepThreadState {
 public:
  // The state is the thread's own from here on: PyGILState_Ensure finds it
  // and PyGILState_Release keeps it.
  KeepThreadState() : made_(PyGILState_GetThisThreadState() == nullptr ? make_thread_state() : nullptr) {}
  ~KeepThreadState() {
    if (made_ == nullptr || interpreter_finalizing() || exit_guard().exiting.load()) return;
    PyEval_RestoreThread(made_);
    drop_thread_state(made_);
  }
  KeepThreadState(const KeepThreadState&) = delete;
  KeepThreadState& operator=(const KeepThreadState&) = delete;

 private:
  PyThreadState* made_;
};

// Runs `work` with the interpreter lock released and returns its result.
template <typename F>
auto without_gil(F&& work) {
  ReleaseGil released;
  return std::forward<F>(work)();
}

}  // namespace tarvon::py
