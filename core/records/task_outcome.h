// What a task runner reports for one run of a job: it succeeded with a
// result, failed, was cancelled, or parked itself in a durable sleep. Each
// names the dispatch that ran (attempt.h); an outcome no runner produced (a
// maintenance tick's time-out) names none. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/records/attempt.h"
#include "core/records/job.h"

namespace tarvon {

struct TaskSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  int64_t wall_time_ns = 0;
  std::optional<AttemptIdentity> attempt = std::nullopt;
};

struct TaskFailure {
  std::string job_id;
  std::string error;
  std::string task_name;
  int64_t wall_time_ns = 0;
  // Retries already used when the failed attempt was claimed (0 at first).
  int32_t retry_count = 0;
  // The job's limit as the executor saw it.
  int32_t max_retries = 0;
  bool should_retry = true;
  bool timed_out = false;
  std::optional<AttemptIdentity> attempt = std::nullopt;
};

struct TaskCancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<AttemptIdentity> attempt = std::nullopt;
};

// The attempt ended in a durable sleep; the step session already stored
// the job as pending at wake_at.
struct TaskSlept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  std::optional<AttemptIdentity> attempt = std::nullopt;
};

using TaskOutcome = std::variant<TaskSuccess, TaskFailure, TaskCancelled, TaskSlept>;

const std::string& outcome_job_id(const TaskOutcome& outcome);
const std::optional<AttemptIdentity>& outcome_attempt(const TaskOutcome& outcome);
// Names the dispatch that produced `outcome`.
void set_outcome_attempt(TaskOutcome& outcome, AttemptIdentity attempt);

}  // namespace tarvon
