// The frame of VeZadad's workflow methods: the queue's workflow store,
// opened once and kept in the queue's cell, and the call that runs a
// method's store work with the interpreter lock released.
//
// Each workflow method converts its arguments (the binding layer's TypeError
// and OverflowError), takes the store with open_workflow_store (a failure is
// raised as RuntimeError at once), then runs all of its store work in one
// with_workflow_store closure that touches no Python object, and converts
// the outcome: a CoreError is RuntimeError with its display text, the
// explicit value checks of a method are ValueError. Needs the interpreter
// lock, which the closure runs without.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

#include "core/storage/workflow_store.h"
#include "python/py/gil.h"
#include "python/py_queue/queue.h"

namespace tarvon::py {

// Group orders of the workflow method groups.
inline constexpr int kWorkflowSubmitGroup = kCoreAdministrationGroup + 90;
inline constexpr int kWorkflowQueriesGroup = kCoreAdministrationGroup + 91;

// The queue's workflow store: the cached one, else a new one over the
// queue's store and namespace, offered to the cell (the first offer wins).
// Null with RuntimeError set when it cannot be opened (a store without
// workflows: "workflows are not available on this store"); the cell stays
// empty then.
std::shared_ptr<const WorkflowStore> open_workflow_store(const Queue& queue);

// Runs `work(storage, store)` with the interpreter lock released, under
// the queue's call deadline (queue.h).
template <typename F>
auto with_workflow_store(const Queue& queue, const WorkflowStore& store, F&& work) {
  ReleaseGil released;
  const auto bounded = queue_call_deadline(queue);
  return std::forward<F>(work)(queue.storage, store);
}

}  // namespace tarvon::py
