/*
 * Builds the Python object that runs a run's coroutine tasks, gives it the result sender and
 * starts it. Any failing step returns null with the Python error set, and the references taken so
 * far are dropped.
 */
#include "python/executor/async_start.h"

#include <algorithm>
#include <utility>

#include "python/executor/py_error.h"
#include "python/py/convert.h"
#include "python/py/ref.h"
#include "python/py_result_sender.h"

namespace tarvon::py {

PyObject* start_async_task_executor(ResultSender sender, PyObject* task_registry, int64_t async_concurrency,
                                    PyObject* worker_steps) {
  Ref sender_obj = Ref::steal(new_result_sender_object(std::move(sender)));
  if (!sender_obj) return nullptr;
  Ref cls = import_attr("tarvon.async_support.executor", "AsyncTaskExecutor");
  if (!cls) return nullptr;
  Ref queue_ref = import_attr("tarvon.context", "_queue_ref");
  if (!queue_ref) return nullptr;
  Ref permits = Ref::steal(py_int(std::max<int64_t>(async_concurrency, 1)));
  if (!permits) return nullptr;
  // The argument list ends at the first null, so a missing worker_steps has to be passed as None.
  Ref executor = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), sender_obj.get(), task_registry,
                                                         queue_ref.get(), permits.get(),
                                                         worker_steps != nullptr ? worker_steps : Py_None, nullptr));
  if (!executor) return nullptr;
  Ref started = Ref::steal(PyObject_CallMethod(executor.get(), "start", nullptr));
  if (!started) return nullptr;
  // What start() returned is dropped; the caller owns the executor itself.
  return executor.release();
}

}  // namespace tarvon::py
