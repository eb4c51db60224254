// Queue: the native value of a VeZadad object, an open store and the
// queue-wide configuration the methods read.
//
// The native value (Queue) never changes after construction (the worker
// runs' shared run state is thread-safe on its own), so every method
// takes a shared borrow and may run on several Python threads at once; the
// store beneath is thread-safe.
//
// The methods come from the source files of this directory, each file one
// method group registered on vezadad_class() (vezadad.h) with a GroupRegistrar. Groups
// are assembled in ascending order; the constants below keep the groups in
// their fixed sequence while leaving room inside each.
//
// Every method converts its arguments to native values first, then releases
// the interpreter lock around its storage work (with_store below): a thread
// that holds the lock while it waits for a pooled connection or for SQLite's
// write lock would stall every Python thread, and a native thread that holds
// a connection and needs the lock would deadlock against it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/call_deadline.h"
#include "core/events/hub.h"
#include "core/storage/storage.h"
#include "core/storage/workflow_store.h"
#include "python/method_frame.h"
#include "python/py/gil.h"
#include "python/py_queue/audit_recorder.h"
#include "python/py_queue/queue_config.h"
#include "python/py_worker/run_state.h"

namespace tarvon::py {

struct EventsHubSlot {
  std::mutex mu;
  std::shared_ptr<EventsHub> hub;  // guarded by mu

  void set(std::shared_ptr<EventsHub> next) {
    std::shared_ptr<EventsHub> old;
    {
      std::lock_guard<std::mutex> lock(mu);
      old = std::exchange(hub, std::move(next));
    }
  }
  std::shared_ptr<EventsHub> get() {
    std::lock_guard<std::mutex> lock(mu);
    return hub;
  }
};

// The queue's workflow store, opened on the first workflow call (or by
// migrate) and kept for the queue's life: later calls share its handle.
struct WorkflowStoreCell {
  std::mutex mu;
  std::shared_ptr<const WorkflowStore> store;  // guarded by mu; set once, never replaced

  std::shared_ptr<const WorkflowStore> get() {
    std::lock_guard<std::mutex> lock(mu);
    return store;
  }
  // Keeps `fresh` unless another thread filled the cell first; the store
  // the cell holds afterwards.
  std::shared_ptr<const WorkflowStore> offer(std::shared_ptr<const WorkflowStore> fresh) {
    std::lock_guard<std::mutex> lock(mu);
    if (!store) store = std::move(fresh);
    return store;
  }
};

struct Queue {
  QueueConfig config;
  Storage storage;
  // Shared by the queue's worker runs: how they are told to stop.
  std::shared_ptr<WorkerRunState> run_state = std::make_shared<WorkerRunState>();
  // The dashboard audit recorder, when one is running (coord_audit.cc).
  std::shared_ptr<AuditSlot> audit = std::make_shared<AuditSlot>();
  // How the repr and a worker's start-up line name the store.
  StoreLabel label;
  // The events hub of the latest worker started on this queue: its sink
  // counters stay readable after the run, until the next worker replaces it.
  std::shared_ptr<EventsHubSlot> events_hub = std::make_shared<EventsHubSlot>();
  std::shared_ptr<WorkflowStoreCell> workflows = std::make_shared<WorkflowStoreCell>();
};

// The queue's methods hand their text arguments to the store: none may hold
// a NUL (method_frame.h).
template <>
inline constexpr bool kTextsReachAStore<Queue> = true;

// Group orders of the class's methods (the constructor and repr use 0).
inline constexpr int kCoreAdministrationGroup = 100;

// The call deadline of the queue's store calls, installed for a thread of
// one of its worker runs' own (run_state.h: the run's supervising thread,
// the package's reaper and workflow tracker) while a run is live; nothing
// otherwise: a call the user makes on another thread keeps its own bound
// (call_timeout), and a drain never cuts it.
inline std::optional<ScopedCallDeadline> queue_call_deadline(const Queue& queue) {
  if (!queue.run_state->on_own_thread()) return std::nullopt;
  std::shared_ptr<const CallDeadline> deadline = queue.run_state->call_deadline();
  if (!deadline) return std::nullopt;
  return std::optional<ScopedCallDeadline>(std::in_place, std::move(deadline));
}

// Runs `work(storage)` with the interpreter lock released, under the
// queue's call deadline. `work` must not touch a Python object.
template <typename F>
auto with_store(const Queue& queue, F&& work) {
  ReleaseGil released;
  const auto bounded = queue_call_deadline(queue);
  return std::forward<F>(work)(queue.storage);
}

}  // namespace tarvon::py
