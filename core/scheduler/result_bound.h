// The bound of what a job carries, applied to the result a task returns.
//
// A store keeps a result only up to its bound, the same as its payload's
// (StoreCapabilities::max_payload_bytes, asked through
// ResultStore::max_result_bytes). Every runner's outcome (a worker thread's,
// an asyncio task's, a prefork child's) meets the scheduler in one batch
// handler (batch_completion.h), which asks this before anything of the
// outcome is written: a success whose result is longer fails its attempt
// as a raised exception does, retried or dead-lettered as the task's retry
// limit and policy say, and its bytes never reach the store. Step results
// keep their own limits (their commits check them).
//
// Runs on the caller's thread; a store call only for an outcome over the
// bound that has no in-flight entry to say how many retries its job has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/task_outcome.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/result_handler.h"

namespace tarvon {

// The failure that replaces `success` when its result is over the store's
// bound ("task '{task}': result is {size} bytes, more than a job may keep:
// at most {bound} bytes ({bound in MiB} MiB); keep large data outside the
// job and return a reference to it"); none when it fits. The retries used and the limit are those of the
// dispatch `entry` recorded, or the stored job's when there is no entry (a
// job gone: CoreError::JobNotFound). Logs the failed attempt as the runners
// log a raised exception.
Result<std::optional<TaskFailure>> result_over_bound(ResultContext& ctx, const TaskSuccess& success,
                                                     const std::optional<InFlightEntry>& entry);

}  // namespace tarvon
