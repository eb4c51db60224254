// What a failed in-process attempt was: a durable sleep, a cancellation, or
// a failure with its stored error text and retry decision.
//
// Checks, first match wins: the exception's type is a subclass of
// tarvon.steps.errors.StepSleepSignal and its `wake_at` converts to a
// signed 64-bit integer (slept); a subclass of
// tarvon.exceptions.TaskCancelledError (cancelled); otherwise a failure.
// The failure's text comes from tarvon.task_errors.encode_from_parts, else
// traceback.format_exception joined, else the exception's display. Its
// retry decision: a bool `tarvon_should_retry` on the exception decides;
// else the task's entry in the retry filters ("dont_retry_on" before a
// non-empty "retry_on", matched by subclass); else retry.
//
// Every Python error met while checking is discarded and the check counts
// as not matched, so classification never fails.
#pragma once

#include <cstdint>

#include "core/records/job.h"
#include "core/scheduler/result_types.h"
#include "python/executor/py_error.h"

namespace tarvon::py {

inline constexpr const char* kWorkerLogTarget = "_tarvon::py_worker";

// The ERROR line of a failed attempt, the same whichever executor ran it (a
// task thread, the asyncio loop, a prefork child): "[tarvon] Task NAME [ID]
// failed: " and the failure's text, its traceback under the first line when
// the attempt sent one. A job that fails and later succeeds keeps a trace.
void log_failed_attempt(const TaskFailure& failure);

// Takes the interpreter lock itself (the caller may hold it already);
// `error` is consumed under it. `retry_filters` is borrowed, may be null.
TaskOutcome classify_task_failure(PyErrorParts&& error, PyObject* retry_filters, const Job& job,
                                  int64_t wall_time_ns);

}  // namespace tarvon::py
