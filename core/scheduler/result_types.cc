/*
 * Builds the per-job reports of the result handler, one factory for each way an attempt can end.
 * All but the superseded report go through one helper that fills the common fields, and the
 * factories then add what is particular to their kind. Fields a factory leaves alone keep their
 * defaults, the workflow node names among them.
 */
#include "core/scheduler/result_types.h"

#include <utility>

namespace tarvon {

namespace {

// What every settled attempt reports: its job and task, the stored job's
// queue, and how long it ran.
ResultOutcome settled_attempt_outcome(ResultOutcomeKind kind, std::string job_id, std::string task_name,
                                      std::string queue, int64_t wall_time_ns) {
  ResultOutcome r;
  r.kind = kind;
  r.job_id = std::move(job_id);
  r.task_name = std::move(task_name);
  r.queue = std::move(queue);
  r.wall_time_ns = wall_time_ns;
  return r;
}

}  // namespace

ResultOutcome ResultOutcome::completed(std::string job_id, std::string task_name, int64_t wall_time_ns) {
  // A success has no queue to pass on, so the field stays empty.
  return settled_attempt_outcome(ResultOutcomeKind::Completed, std::move(job_id), std::move(task_name), {},
                                 wall_time_ns);
}

ResultOutcome ResultOutcome::superseded(std::string job_id) {
  // Skips the helper so that task, queue and run time stay unset.
  ResultOutcome r;
  r.kind = ResultOutcomeKind::Superseded;
  r.job_id = std::move(job_id);
  return r;
}

ResultOutcome ResultOutcome::failed(ResultOutcomeKind kind, const TaskFailure& f, std::string queue) {
  ResultOutcome r = settled_attempt_outcome(kind, f.job_id, f.task_name, std::move(queue), f.wall_time_ns);
  // The count the failed attempt ran with, not the one stored for its retry: a first failure
  // reports 0.
  r.retry_count = f.retry_count;
  r.error = f.error;
  r.timed_out = f.timed_out;
  return r;
}

ResultOutcome ResultOutcome::cancelled(const TaskCancelled& c, std::string queue) {
  return settled_attempt_outcome(ResultOutcomeKind::Cancelled, c.job_id, c.task_name, std::move(queue),
                                 c.wall_time_ns);
}

ResultOutcome ResultOutcome::ended_with_run(const TaskFailure& f, std::string queue) {
  ResultOutcome r =
      settled_attempt_outcome(ResultOutcomeKind::Cancelled, f.job_id, f.task_name, std::move(queue), f.wall_time_ns);
  // Keeps the error although the kind is Cancelled; retry_count and timed_out stay at their
  // defaults.
  r.error = f.error;
  return r;
}

ResultOutcome ResultOutcome::sleeping(const TaskSlept& s, std::string queue) {
  ResultOutcome r =
      settled_attempt_outcome(ResultOutcomeKind::Sleeping, s.job_id, s.task_name, std::move(queue), s.wall_time_ns);
  r.wake_at = s.wake_at;
  return r;
}

}  // namespace tarvon
