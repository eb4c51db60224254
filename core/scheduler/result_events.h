// The job events of result reports.
//
// ResultEvents is the scheduler's link to its events hub; without a hub
// there is none and nothing is published. plan_result_event says what one
// report publishes, so the hub side only builds and sends:
//
//   completed   job.completed
//   retrying    job.failed (error, timed_out), then a copy as job.retrying
//   dead        job.failed (error, timed_out), then a copy as job.dead
//   cancelled   job.cancelled
//   superseded  nothing
//   sleeping    job.sleeping (wake_at_ms = wake_at)
//
// The event carries the scheduler's namespace, the entry's queue (without
// an entry the report's queue, empty for a completed job), the entry's
// attempt (without one the outcome's retry count for a failure, else none)
// and the wall time when it is not 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/result_types.h"

namespace tarvon {

inline constexpr const char* kDependencyFailedReason = "dependency failed";

struct ResultEventPlan {
  std::vector<std::string> kinds;
  std::string queue;
  std::optional<int64_t> attempt;
  std::optional<int64_t> wall_time_ns;

  bool operator==(const ResultEventPlan&) const = default;
};

ResultEventPlan plan_result_event(const ResultOutcome& report, const std::optional<InFlightEntry>& entry,
                                  bool is_failure, int32_t retry_count);

class ResultEvents {
 public:
  virtual ~ResultEvents() = default;
  // The events of one report (plan_result_event).
  virtual void emit_job_event(const ResultOutcome& report, const std::optional<InFlightEntry>& entry,
                              bool is_failure, int32_t retry_count) = 0;
  // job.cancelled with `reason` for each job of the scheduler's namespace.
  virtual void emit_cancelled(std::vector<Job> jobs, const std::string& reason) = 0;
  // job.enqueued for a job maintenance made (a periodic run, an automatic
  // dead-letter retry) in the scheduler's namespace; the payload travels
  // only when some sink includes payloads.
  virtual void emit_enqueued(const std::string& job_id, const std::string& queue, const std::string& task_name,
                             const Bytes& payload) = 0;
};

}  // namespace tarvon
