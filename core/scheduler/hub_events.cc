/*
 * Builds a JobEvent from each scheduler announcement, stamps it with the link's own namespace and
 * hands it to the hub. Payloads are attached when the hub reports that some sink wants them, and
 * otherwise left out. A result report first goes through plan_result_event, which decides the
 * event kinds, the queue and the attempt; one report can give no event or several.
 */
#include "core/scheduler/hub_events.h"

#include <utility>

namespace tarvon {

HubEvents::HubEvents(std::shared_ptr<EventsHub> hub, std::optional<std::string> ns)
    : hub_(std::move(hub)), ns_(std::move(ns)) {}

bool HubEvents::carries_payloads() const { return hub_->any_payload(); }

JobEvent HubEvents::make(JobEventKind kind, const std::string& job_id, const std::string& queue,
                         const std::string& task) const {
  return JobEvent::from_parts(kind, job_id, ns_, queue, task);
}

void HubEvents::publish_started(StartedEvent started) {
  JobEvent e = JobEvent::make(JobEventKind::Started, std::move(started.job_id), ns_, std::move(started.queue),
                              std::move(started.task_name));
  e.attempt = started.attempt;
  e.epoch = started.epoch;
  if (hub_->any_payload()) e.payload = std::move(started.payload);
  hub_->publish(std::move(e));
}

void HubEvents::emit_dead(const Job& job, const std::string& reason) {
  JobEvent e = make(JobEventKind::Dead, job.id, job.queue, job.task_name);
  e.attempt = job.retry_count;
  e.reason = reason;
  if (hub_->any_payload()) e.payload = job.payload;
  hub_->publish(std::move(e));
}

void HubEvents::emit_job_event(const ResultOutcome& report, const std::optional<InFlightEntry>& entry,
                               bool is_failure, int32_t retry_count) {
  ResultEventPlan plan = plan_result_event(report, entry, is_failure, retry_count);
  // Some reports have nothing to announce, such as a superseded one; returning here also keeps
  // front() off an empty list.
  if (plan.kinds.empty()) return;
  // The in-flight entry's task name wins over the report's, which serves when there is no entry.
  const std::string& task = entry ? entry->task_name : report.task_name;
  JobEvent e = make(*parse_event_kind(plan.kinds.front()), report.job_id, plan.queue, task);
  if (plan.attempt) e.attempt = static_cast<int32_t>(*plan.attempt);
  e.wall_time_ns = plan.wall_time_ns;
  switch (report.kind) {
    case ResultOutcomeKind::Retrying:
    case ResultOutcomeKind::Dead:
      e.error = report.error;
      e.timed_out = report.timed_out;
      break;
    case ResultOutcomeKind::Sleeping:
      e.wake_at_ms = report.wake_at;
      break;
    default:
      break;
  }
  // job.failed, then the same event again as job.retrying or job.dead.
  for (size_t i = 1; i < plan.kinds.size(); ++i) {
    // Copied before publishing, because publish takes the event by move. For job.failed then
    // job.retrying, the exchange sends the failed event and leaves the retrying copy in e, which
    // the publish after the loop sends.
    JobEvent next = e;
    next.kind = *parse_event_kind(plan.kinds[i]);
    hub_->publish(std::exchange(e, std::move(next)));
  }
  hub_->publish(std::move(e));
}

void HubEvents::emit_cancelled(std::vector<Job> jobs, const std::string& reason) {
  for (Job& job : jobs) {
    // make() stamps ns_ on whatever it is given, so a job of another namespace would be announced
    // under the wrong one. A job without a namespace matches only a link without one.
    if (job.ns != ns_) continue;
    JobEvent e = make(JobEventKind::Cancelled, job.id, job.queue, job.task_name);
    e.attempt = job.retry_count;
    e.reason = reason;
    // The jobs were passed by value, so the payload can be moved out instead of copied.
    if (hub_->any_payload()) e.payload = std::move(job.payload);
    hub_->publish(std::move(e));
  }
}

void HubEvents::emit_enqueued(const std::string& job_id, const std::string& queue, const std::string& task_name,
                              const Bytes& payload) {
  JobEvent e = make(JobEventKind::Enqueued, job_id, queue, task_name);
  if (hub_->any_payload()) e.payload = payload;
  hub_->publish(std::move(e));
}

}  // namespace tarvon
