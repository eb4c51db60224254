// Conversions between the executor protocol's messages and the records the
// rest of the engine works with: a claimed Job to the job frame an executor
// receives and back, and a result message to the TaskOutcome the result
// handler takes. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/records/task_outcome.h"
#include "core/worker/executor_message.h"
#include "core/worker/scheduler_message.h"

namespace tarvon {

// The job frame of `job`; its payload travels after the header, written by
// the caller. Absent namespace and metadata stay absent.
scheduler_msg::Job make_job_frame(const Job& job, std::vector<std::string> disabled_middleware,
                                  std::optional<std::string> lease);

struct JobFromFrame {
  Job job;
  std::vector<std::string> disabled_middleware;
  std::optional<std::string> lease;
};

// The running Job a job frame describes, with `payload` as its payload;
// nothing for any other kind of message.
std::optional<JobFromFrame> job_from_job_frame(SchedulerMessage message, Bytes payload);

// The outcome of a result message (success, failure, cancelled, slept);
// nothing for the other kinds. The message's lease does not pass on.
std::optional<TaskOutcome> executor_message_to_outcome(ExecutorMessage message, Bytes bytes);

// The other way: the result message of `outcome`, without a lease. A
// success announces its result's length (null when it has none); the
// result itself travels after the header, written by the caller.
ExecutorMessage outcome_to_executor_message(const TaskOutcome& outcome);

}  // namespace tarvon
