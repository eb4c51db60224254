// What the result handler reports back per job (ResultOutcome,
// HandledResult) for the outcomes task runners report (core/records/task_outcome.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/job.h"
#include "core/records/task_outcome.h"
#include "core/scheduler/in_flight.h"

namespace tarvon {

enum class ResultOutcomeKind : uint8_t {
  Completed = 0,
  Retrying = 1,
  Dead = 2,
  Cancelled = 3,
  Superseded = 4,
  Sleeping = 5,
};

// The per-job report; which fields are meaningful depends on the kind:
//   completed   job_id, task_name, wall_time_ns
//   retrying    job_id, task_name, queue, retry_count, error, timed_out, wall_time_ns
//   dead        as retrying
//   cancelled   job_id, task_name, queue, wall_time_ns
//   superseded  job_id
//   sleeping    job_id, task_name, queue, wake_at, wall_time_ns
// queue is the stored job's queue, empty when the job was not found.
struct ResultOutcome {
  ResultOutcomeKind kind = ResultOutcomeKind::Completed;
  std::string job_id;
  std::string task_name;
  std::string queue;
  int32_t retry_count = 0;
  std::string error;
  bool timed_out = false;
  int64_t wall_time_ns = 0;
  int64_t wake_at = 0;
  // The workflow node of a job settled under this worker's claim, as the
  // dispatch read it; empty for a plain job.
  std::string workflow_run_id;
  std::string workflow_node_name;

  bool operator==(const ResultOutcome&) const = default;

  static ResultOutcome completed(std::string job_id, std::string task_name, int64_t wall_time_ns);
  static ResultOutcome superseded(std::string job_id);
  // Retrying or dead, from the failure.
  static ResultOutcome failed(ResultOutcomeKind kind, const TaskFailure& f, std::string queue);
  static ResultOutcome cancelled(const TaskCancelled& c, std::string queue);
  // A failed attempt of a workflow step whose run has ended: the store ended
  // the job cancelled instead of retrying it (RetryTaken::RunEnded).
  static ResultOutcome ended_with_run(const TaskFailure& f, std::string queue);
  static ResultOutcome sleeping(const TaskSlept& s, std::string queue);
};

struct HandledResult {
  std::optional<InFlightEntry> entry;
  // Dependents the store failed with a dead-lettered job.
  std::vector<Job> dependents;
  ResultOutcome outcome;
};

}  // namespace tarvon
