// SchedulerEvents: the scheduler's link to the worker's events hub, for the
// events of dispatch and shedding beside those of result reports. A
// scheduler without a hub has no link (a null pointer) and publishes
// nothing. Publishing never blocks and never fails the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"
#include "core/scheduler/result_events.h"

namespace tarvon {

// "job.started": published once the dispatch channel took the job.
struct StartedEvent {
  std::string job_id;
  std::string queue;
  std::string task_name;
  int32_t attempt = 0;
  int64_t epoch = 0;
  // Set only when some sink of the hub carries payloads.
  std::optional<Bytes> payload;

  bool operator==(const StartedEvent&) const = default;
};

class SchedulerEvents : public ResultEvents {
 public:
  // Whether any sink of the hub includes job payloads.
  virtual bool carries_payloads() const = 0;
  virtual void publish_started(StartedEvent event) = 0;
  // "job.dead" with `reason` for a shed job.
  virtual void emit_dead(const Job& job, const std::string& reason) = 0;
};

}  // namespace tarvon
