// HubEvents: the scheduler's link to the worker's events hub. Turns the
// scheduler's announcements (dispatch, result reports, shedding,
// cancellations, jobs maintenance enqueued) into JobEvents stamped with the
// scheduler's namespace and publishes them. Never blocks: publishing only
// offers events to the hub's channels. Thread-safe, as the hub is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events/hub.h"
#include "core/scheduler/scheduler_events.h"

namespace tarvon {

class HubEvents : public SchedulerEvents {
 public:
  HubEvents(std::shared_ptr<EventsHub> hub, std::optional<std::string> ns);

  bool carries_payloads() const override;
  void publish_started(StartedEvent event) override;
  void emit_dead(const Job& job, const std::string& reason) override;
  void emit_job_event(const ResultOutcome& report, const std::optional<InFlightEntry>& entry, bool is_failure,
                      int32_t retry_count) override;
  void emit_cancelled(std::vector<Job> jobs, const std::string& reason) override;
  void emit_enqueued(const std::string& job_id, const std::string& queue, const std::string& task_name,
                     const Bytes& payload) override;

 private:
  JobEvent make(JobEventKind kind, const std::string& job_id, const std::string& queue,
                const std::string& task) const;

  std::shared_ptr<EventsHub> hub_;
  std::optional<std::string> ns_;
};

}  // namespace tarvon
