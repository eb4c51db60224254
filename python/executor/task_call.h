// One in-process attempt of an ordinary (non-coroutine) task: look up the
// callable, set the job context, decode the payload, call, clear the
// context, encode the return value, and put exactly one TaskOutcome on the
// results channel. Runs on a blocking thread, never on a dispatch loop; it
// holds the interpreter lock only for its Python work and never while it
// waits on the channel. Nothing is raised to the caller.
//
// The job's timeout is not used: an in-process call is never timed out or
// interrupted, and its outcome never has timed_out set.
#pragma once

#include <cstdint>
#include <optional>

#include "core/records/attempt.h"
#include "core/records/job.h"
#include "core/scheduler/result_types.h"
#include "core/storage/capabilities.h"
#include "python/executor/results.h"
#include "python/executor/semaphore.h"
#include "python/executor/shared_object.h"

namespace tarvon::py {

inline constexpr const char* kTaskExecutorLogTarget = "_tarvon::native_async::task_executor";

// The Python objects every attempt of a run works with.
struct TaskHandles {
  SharedObject registry;       // dict: task name -> callable
  SharedObject retry_filters;  // dict: task name -> {"retry_on": [...], "dont_retry_on": [...]}
  SharedObject worker_steps;   // handed to the job context
  // The store's bound of a result (StoreCapabilities::max_payload_bytes): a
  // longer one fails its attempt when the worker handles the outcome
  // (core/scheduler/result_bound.h), so the attempt logs no success.
  uint64_t result_bound = kDefaultMaxPayloadBytes;
};

// The attempt's outcome, without sending it; `epoch` is the claim epoch it
// was dispatched under, which fences its durable steps. Takes the
// interpreter lock itself.
TaskOutcome call_task_in_process(const TaskHandles& handles, const Job& job, std::optional<int64_t> epoch);

// The attempt, its outcome sent on `results` naming the dispatch (waiting
// while the channel is full; dropped when it is closed).
void run_task_in_process(const TaskHandles& handles, const DispatchedJob& dispatched, const ResultSender& results);

// The body of a blocking task: the attempt, then the permit goes back, so a
// job counts against its dispatch loop's limit until its outcome is sent.
void run_blocking_task(const TaskHandles& handles, const DispatchedJob& dispatched, const ResultSender& results,
                       Permit permit);

// Nanoseconds from `start` to now on the monotonic clock: 0 when the clock
// reads earlier, at most 2^63 - 1.
int64_t elapsed_ns_since(int64_t start_mono_ns);
int64_t monotonic_now_ns();

}  // namespace tarvon::py
