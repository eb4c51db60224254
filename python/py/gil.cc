#include "python/py/gil.h"

#include <chrono>
#include <thread>

#include "core/base/fork_guard.h"

namespace tarvon::py {
namespace {

// How long the exit hook lets threads already waiting for the lock take it
// (and reach a point where they park) before finalisation goes on.
constexpr int kExitGraceSlices = 200;  // of 1 ms

PyObject* before_exit(PyObject*, PyObject*) {
  exit_guard().exit_thread.store(std::this_thread::get_id());
  exit_guard().exiting.store(true);
  for (int i = 0; i < kExitGraceSlices && exit_guard().waiting.load() > 0; ++i) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef before_exit_def{"_tarvon_before_exit", before_exit, METH_NOARGS, nullptr};

}  // namespace

ExitGuard& exit_guard() {
  static ExitGuard* guard = new ExitGuard;  // read by threads that outlive every static
  return *guard;
}

PyThreadState* make_thread_state() {
  PyThreadState* state = fork_guard::step([] { return PyThreadState_New(PyInterpreterState_Main()); });
  if (state == nullptr) Py_FatalError("tarvon: could not make a Python thread state for a native thread");
  return state;
}

void drop_thread_state(PyThreadState* state) {
  PyThreadState_Clear(state);
  PyThreadState_DeleteCurrent();
}

void park_until_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool install_exit_guard() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&before_exit_def, nullptr);
  PyObject* done = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return done != nullptr;
}

}  // namespace tarvon::py
