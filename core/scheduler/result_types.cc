#include "core/scheduler/result_types.h"

#include <utility>

namespace tarvon {

ResultOutcome ResultOutcome::completed(std::string job_id, std::string task_name, int64_t wall_time_ns) {
  ResultOutcome r;
  r.kind = ResultOutcomeKind::Completed;
  r.job_id = std::move(job_id);
  r.task_name = std::move(task_name);
  r.wall_time_ns = wall_time_ns;
  return r;
}

ResultOutcome ResultOutcome::superseded(std::string job_id) {
  ResultOutcome r;
  r.kind = ResultOutcomeKind::Superseded;
  r.job_id = std::move(job_id);
  return r;
}

ResultOutcome ResultOutcome::failed(ResultOutcomeKind kind, const TaskFailure& f, std::string queue) {
  ResultOutcome r;
  r.kind = kind;
  r.job_id = f.job_id;
  r.task_name = f.task_name;
  r.queue = std::move(queue);
  r.retry_count = f.retry_count;
  r.error = f.error;
  r.timed_out = f.timed_out;
  r.wall_time_ns = f.wall_time_ns;
  return r;
}

ResultOutcome ResultOutcome::cancelled(const TaskCancelled& c, std::string queue) {
  ResultOutcome r;
  r.kind = ResultOutcomeKind::Cancelled;
  r.job_id = c.job_id;
  r.task_name = c.task_name;
  r.queue = std::move(queue);
  r.wall_time_ns = c.wall_time_ns;
  return r;
}

ResultOutcome ResultOutcome::sleeping(const TaskSlept& s, std::string queue) {
  ResultOutcome r;
  r.kind = ResultOutcomeKind::Sleeping;
  r.job_id = s.job_id;
  r.task_name = s.task_name;
  r.queue = std::move(queue);
  r.wake_at = s.wake_at;
  r.wall_time_ns = s.wall_time_ns;
  return r;
}

}  // namespace tarvon
