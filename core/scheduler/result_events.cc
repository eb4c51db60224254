/*
 * Maps one result report to the names of its job events and the fields they share, with no side
 * effects. The report's kind picks the names, and an in-flight entry outranks the report for queue
 * and attempt.
 */
#include "core/scheduler/result_events.h"

namespace tarvon {

ResultEventPlan plan_result_event(const ResultOutcome& report, const std::optional<InFlightEntry>& entry,
                                  bool is_failure, int32_t retry_count) {
  ResultEventPlan plan;
  switch (report.kind) {
    case ResultOutcomeKind::Completed:
      plan.kinds = {"job.completed"};
      break;
    case ResultOutcomeKind::Retrying:
      plan.kinds = {"job.failed", "job.retrying"};
      break;
    case ResultOutcomeKind::Dead:
      plan.kinds = {"job.failed", "job.dead"};
      break;
    case ResultOutcomeKind::Cancelled:
      plan.kinds = {"job.cancelled"};
      break;
    case ResultOutcomeKind::Superseded:
      // Returns before the shared fields are set, so this plan equals a default-constructed one.
      return plan;
    case ResultOutcomeKind::Sleeping:
      plan.kinds = {"job.sleeping"};
      break;
  }
  if (entry) {
    plan.queue = entry->queue;
    plan.attempt = entry->attempt;
  } else {
    if (report.kind != ResultOutcomeKind::Completed) plan.queue = report.queue;
    if (is_failure) plan.attempt = retry_count;
  }
  if (report.wall_time_ns != 0) plan.wall_time_ns = report.wall_time_ns;
  return plan;
}

}  // namespace tarvon
