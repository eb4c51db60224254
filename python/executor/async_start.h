// The start of a run's Python asyncio executor: a PyResultSender over the
// run's results channel, then
//   tarvon.async_support.executor.AsyncTaskExecutor(sender, task_registry,
//       tarvon.context._queue_ref, permits, worker_steps).start()
// permits being `async_concurrency` raised to at least 1. Needs the
// interpreter lock; returns the started executor object, or null with the
// Python error set (nothing started then).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "python/executor/results.h"

namespace tarvon::py {

PyObject* start_async_task_executor(ResultSender sender, PyObject* task_registry, int64_t async_concurrency,
                                    PyObject* worker_steps);

}  // namespace tarvon::py
