/*
 * Copies fields between the engine's records and the protocol's messages in two pairs of
 * conversions: a Job to a job frame and back, a TaskOutcome to a result message and back. They
 * share no state and do no I/O; payload and result bytes are passed beside the message, which
 * holds just their length. The two that read a message take it by value, move its strings out and
 * answer nullopt for a kind they do not convert.
 */
#include "core/worker/job_frame.h"

namespace tarvon {

scheduler_msg::Job make_job_frame(const Job& job, std::vector<std::string> disabled_middleware,
                                  std::optional<std::string> lease) {
  // Filled by position, so the order must follow the members of scheduler_msg::Job; retry_count
  // and max_retries share a type, and swapping them would still compile.
  return scheduler_msg::Job{job.id,
                            job.task_name,
                            job.payload.size(),
                            job.retry_count,
                            job.max_retries,
                            job.queue,
                            job.timeout_ms,
                            job.ns,
                            std::move(disabled_middleware),
                            job.metadata,
                            std::move(lease)};
}

std::optional<JobFromFrame> job_from_job_frame(SchedulerMessage message, Bytes payload) {
  auto* frame = std::get_if<scheduler_msg::Job>(&message);
  if (frame == nullptr) return std::nullopt;
  JobFromFrame out;
  Job& job = out.job;
  job.id = std::move(frame->id);
  job.task_name = std::move(frame->task_name);
  job.queue = std::move(frame->queue);
  job.payload = std::move(payload);
  // The frame carries no status, so it is set here. Members not assigned, such as priority and
  // created_at, keep their defaults.
  job.status = JobStatus::Running;
  job.retry_count = frame->retry_count;
  job.max_retries = frame->max_retries;
  job.timeout_ms = frame->timeout_ms;
  job.metadata = std::move(frame->metadata);
  job.ns = std::move(frame->ns);
  out.disabled_middleware = std::move(frame->disabled_middleware);
  out.lease = std::move(frame->lease);
  return out;
}

std::optional<TaskOutcome> executor_message_to_outcome(ExecutorMessage message, Bytes bytes) {
  using namespace executor_msg;
  if (auto* s = std::get_if<Success>(&message)) {
    std::optional<Bytes> result;
    // The announced length, not the bytes, tells an empty result from none: result_len 0 gives an
    // empty result, an absent one gives nullopt.
    if (s->result_len) result = std::move(bytes);
    return TaskSuccess{std::move(s->job_id), std::move(s->task_name), std::move(result), s->wall_time_ns};
  }
  if (auto* f = std::get_if<Failure>(&message)) {
    // The member order differs between the two types: task_name and wall_time_ns come before the
    // retry counts in TaskFailure and after them in Failure.
    return TaskFailure{std::move(f->job_id), std::move(f->error), std::move(f->task_name), f->wall_time_ns,
                       f->retry_count,       f->max_retries,      f->should_retry,         f->timed_out};
  }
  if (auto* c = std::get_if<Cancelled>(&message)) {
    return TaskCancelled{std::move(c->job_id), std::move(c->task_name), c->wall_time_ns};
  }
  if (auto* s = std::get_if<Slept>(&message)) {
    return TaskSlept{std::move(s->job_id), std::move(s->task_name), s->wake_at, s->wall_time_ns};
  }
  return std::nullopt;
}

ExecutorMessage outcome_to_executor_message(const TaskOutcome& outcome) {
  using namespace executor_msg;
  if (auto* s = std::get_if<TaskSuccess>(&outcome)) {
    std::optional<uint64_t> result_len;
    if (s->result) result_len = s->result->size();
    return Success{s->job_id, result_len, s->task_name, s->wall_time_ns, std::nullopt};
  }
  if (auto* f = std::get_if<TaskFailure>(&outcome)) {
    return Failure{f->job_id,      f->error,        f->retry_count, f->max_retries, f->task_name,
                   f->wall_time_ns, f->should_retry, f->timed_out,   std::nullopt};
  }
  if (auto* c = std::get_if<TaskCancelled>(&outcome)) {
    return Cancelled{c->job_id, c->task_name, c->wall_time_ns, std::nullopt};
  }
  // std::get throws std::bad_variant_access if TaskOutcome ever holds an alternative that no
  // branch above handles.
  const auto& slept = std::get<TaskSlept>(outcome);
  return Slept{slept.job_id, slept.task_name, slept.wake_at, slept.wall_time_ns, std::nullopt};
}

}  // namespace tarvon
