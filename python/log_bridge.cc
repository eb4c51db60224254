#include "core/base/fork_guard.h"
#include "python/log_bridge.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/base/log.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

// Enough for a burst of debug lines between two calls into the module.
constexpr std::size_t kQueueBound = 10000;

struct Pending {
  std::mutex mu;
  std::deque<LogRecord> records;
  std::size_t dropped = 0;
  std::atomic<bool> any{false};
};

// Never destroyed: native threads may log while the process exits.
Pending& pending() {
  // Its mutex is taken around a fork (fork_guard.h), so that a child finds it free.
  static Pending* p = [] {
    auto* q = new Pending;
    fork_guard::enroll(&q->mu);
    return q;
  }();
  return *p;
}

std::atomic<bool> installed{false};

// A child forked from this process (a task's os.fork(), a multiprocessing
// child) starts with none of the records its parent had queued: they are
// the parent's to hand over, and a child that called into the module would
// log each of them a second time.
void pending_before_fork() {}
void pending_after_fork_parent() {}
void pending_after_fork_child() {
  Pending& p = pending();
  p.records.clear();
  p.dropped = 0;
  p.any.store(false, std::memory_order_release);
}

// Python side of the bridge; touched only with the interpreter lock held.
struct PythonSide {
  PyObject* get_logger = nullptr;  // logging.getLogger
  std::unordered_map<std::string, PyObject*> loggers;  // by native target
};

PythonSide& python_side() {
  static PythonSide* side = new PythonSide;  // its references live for the process
  return *side;
}

void enqueue(const LogRecord& record) {
  Pending& p = pending();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.records.size() >= kQueueBound) {
      ++p.dropped;
    } else {
      p.records.push_back(record);
    }
  }
  p.any.store(true, std::memory_order_release);
}

int python_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return 40;
    case LogLevel::Warn: return 30;
    case LogLevel::Info: return 20;
    case LogLevel::Debug: return 10;
    case LogLevel::Trace: return 5;
  }
  return 10;
}

std::string logger_name(const std::string& target) {
  std::string name;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

PyObject* logger_for(const std::string& target) {
  PythonSide& side = python_side();
  auto it = side.loggers.find(target);
  if (it != side.loggers.end()) return it->second;
  PyObject* logger = PyObject_CallFunction(side.get_logger, "s", logger_name(target).c_str());
  if (logger == nullptr) return nullptr;
  // The call may have let another thread in to cache the same target.
  auto [slot, inserted] = side.loggers.emplace(target, logger);
  if (!inserted) Py_DECREF(logger);
  return slot->second;
}

// Puts the records from `from` on back at the front of the queue, for the
// next drain; false (the exception stays set) for the caller.
bool requeue(std::deque<LogRecord> records, std::size_t from) {
  Pending& p = pending();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.records.insert(p.records.begin(), records.begin() + static_cast<std::ptrdiff_t>(from), records.end());
    if (!p.records.empty()) p.any.store(true, std::memory_order_release);
  }
  return false;
}

// One record into `logging`: logger.isEnabledFor, makeRecord, handle.
void hand_to_python(const LogRecord& record) {
  PyObject* logger = logger_for(record.target);
  if (logger == nullptr) return;
  const int level = python_level(record.level);
  Ref enabled = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  if (!enabled || PyObject_IsTrue(enabled.get()) != 1) return;
  Ref name = Ref::steal(PyObject_GetAttrString(logger, "name"));
  if (!name) return;
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(record.message.data(),
                                                 static_cast<Py_ssize_t>(record.message.size()), "replace"));
  if (!message) return;
  Ref made = Ref::steal(PyObject_CallMethod(logger, "makeRecord", "OisiO()O", name.get(), level,
                                            record.target.c_str(), 0, message.get(), Py_None));
  if (!made) return;
  Ref handled = Ref::steal(PyObject_CallMethod(logger, "handle", "O", made.get()));
}

}  // namespace

bool drain_native_logs() {
  Pending& p = pending();
  if (!p.any.load(std::memory_order_acquire)) return true;
  if (Py_IsInitialized() == 0 || interpreter_finalizing()) return true;
  // Calling into Python with an exception set would lose it; the records
  // wait for the next drain.
  if (PyErr_Occurred() != nullptr) return true;
  std::deque<LogRecord> records;
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    records.swap(p.records);
    dropped = std::exchange(p.dropped, 0);
    p.any.store(false, std::memory_order_release);
  }
  if (python_side().get_logger == nullptr) return true;
  // Handlers and formatters fail with Exceptions, which are swallowed; the
  // KeyboardInterrupt of a signal handler that ran during a call is not the
  // bridge's to clear.
  if (dropped > 0) {
    hand_to_python(LogRecord{LogLevel::Warn, "tarvon::log_bridge",
                             "[tarvon] " + std::to_string(dropped) + " native log records were dropped"});
    if (error_is_interrupt()) return requeue(std::move(records), 0);
    PyErr_Clear();
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    hand_to_python(records[i]);
    if (error_is_interrupt()) return requeue(std::move(records), i + 1);
    PyErr_Clear();
  }
  return true;
}

PyObject* init_native_logging(PyObject*, PyObject*) {
  return py_call([]() -> PyObject* {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref get_logger = Ref::steal(logging ? PyObject_GetAttrString(logging.get(), "getLogger") : nullptr);
    if (!get_logger) {
      PyErr_Clear();
      return raise(PyExc_RuntimeError, "Failed to initialize python logging");
    }
    if (installed.exchange(true)) Py_RETURN_NONE;
    python_side().get_logger = get_logger.release();
    fork_guard::add_hooks({&pending_before_fork, &pending_after_fork_parent, &pending_after_fork_child});
    set_log_sink(enqueue, LogLevel::Debug);
    Py_RETURN_NONE;
  });
}

}  // namespace tarvon::py
