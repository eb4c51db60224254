#include "core/events/job_event.h"

#include <algorithm>
#include <array>

namespace tarvon {
namespace {

constexpr std::array<std::string_view, kJobEventKindCount> kNames = {
    "job.enqueued", "job.started", "job.completed", "job.failed",
    "job.retrying", "job.dead",    "job.cancelled", "job.sleeping",
};

}  // namespace

std::string_view event_kind_name(JobEventKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::optional<JobEventKind> parse_event_kind(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<JobEventKind>(i);
  }
  return std::nullopt;
}

JobEvent JobEvent::make(JobEventKind kind, std::string job_id, std::optional<std::string> ns, std::string queue,
                        std::string task, Clock& clock) {
  JobEvent e;
  e.kind = kind;
  e.job_id = std::move(job_id);
  e.ns = std::move(ns);
  e.queue = std::move(queue);
  e.task = std::move(task);
  // The system clock already counts a reading before the epoch as 0; any
  // other clock is held to the same rule.
  e.time_ms = std::max<int64_t>(0, clock.now_ms());
  return e;
}

JobEvent JobEvent::from_parts(JobEventKind kind, const std::string& job_id, std::optional<std::string> ns,
                              const std::string& queue, const std::string& task, Clock& clock) {
  return make(kind, job_id, std::move(ns), queue, task, clock);
}

JobEvent without_payload(const JobEvent& event) {
  // Field by field, so a large payload is never copied only to be dropped.
  JobEvent copy;
  copy.kind = event.kind;
  copy.job_id = event.job_id;
  copy.ns = event.ns;
  copy.queue = event.queue;
  copy.task = event.task;
  copy.attempt = event.attempt;
  copy.epoch = event.epoch;
  copy.error = event.error;
  copy.timed_out = event.timed_out;
  copy.wake_at_ms = event.wake_at_ms;
  copy.wall_time_ns = event.wall_time_ns;
  copy.reason = event.reason;
  copy.time_ms = event.time_ms;
  return copy;
}

}  // namespace tarvon
