/*
 * Turns the outcome of a task attempt into store writes, log lines, a wake-up and a report.
 * handle_result does it with separate store calls: it takes the attempt out of the in-flight
 * table, checks its fence, then follows the success, failure or cancel path. plan_failure and
 * finish_failure split the failure path around a settlement made elsewhere: the first picks the
 * route, the second acts on the verdict. An error from the step that decides the job's state goes
 * back to the caller, while errors from metrics, error records and breaker counts are only logged.
 */
#include "core/scheduler/result_handler.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler/retry_schedule.h"
#include "core/base/log.h"
#include "core/storage/workflow_node_verdict.h"

namespace tarvon {
namespace {

constexpr const char* kTarget = "tarvon_core::scheduler::result_handler";

// For writes that must not fail the outcome: the error is logged after the prefix and dropped, and
// the caller goes on.
void log_side_error(const Result<void>& r, const std::string& prefix) {
  if (!r) log_error(kTarget, prefix + r.error().message());
}

std::string epoch_text(std::optional<int64_t> epoch) {
  return epoch ? "Some(" + std::to_string(*epoch) + ")" : "None";
}

// Breaker state is read and written only for the tasks this worker runs
// under a breaker; every other task's outcome costs the store nothing here.
bool has_breaker(const ResultContext& ctx, const std::string& task_name) {
  const TaskConfig* config = ctx.state.task_config(task_name);
  return config != nullptr && config->circuit_breaker.enabled;
}

// Seconds with at most three decimals, trailing zeros dropped: "0.5", "2", "1.25".
std::string seconds_text(int64_t ms) {
  // A time already past reads as 0 seconds.
  if (ms < 0) ms = 0;
  std::string text = std::to_string(ms / 1000);
  int64_t frac = ms % 1000;
  if (frac == 0) return text;
  // Adding 1000 keeps the leading zeros: for 1050 ms the fraction 50 becomes "1050", then "050",
  // then "05", and the text is "1.05".
  std::string digits = std::to_string(1000 + frac).substr(1);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

std::string job_label(const TaskFailure& f) { return "job " + f.job_id + " (" + f.task_name + ")"; }

// The failure's first line ("ValueError: bad input"): the traceback under it
// is in the failed attempt's own error record and log line.
std::string first_line(const std::string& error) { return error.substr(0, error.find('\n')); }

// A failed attempt that will run again, and when: an operator tells it from
// a job that failed for good (the dead-letter warning below).
void log_retry_scheduled(const TaskFailure& f, int64_t delay_ms) {
  // retry_count is the number of retries used before this one, so a first failure with a limit of
  // 3 reads "retry 1/3".
  log_info(kTarget, "[tarvon] " + job_label(f) + " failed, retry " + std::to_string(f.retry_count + 1) + "/" +
                        std::to_string(f.max_retries) + " in " + seconds_text(delay_ms) + " s: " + first_line(f.error));
}

// A failed attempt of a step whose workflow run has ended: no retry follows.
void log_ended_with_run(const TaskFailure& f) {
  log_info(kTarget, "[tarvon] " + job_label(f) + " failed and is not retried: its workflow run has ended, and the "
                        "job is cancelled with it: " + first_line(f.error));
}

void log_dead_lettered(const TaskFailure& f) {
  // The first run is not a retry: a retry_count of 3 means 4 attempts.
  const int32_t attempts = f.retry_count + 1;
  log_warn(kTarget, "[tarvon] " + job_label(f) + " moved to the dead-letter queue after " + std::to_string(attempts) +
                        (attempts == 1 ? " attempt: " : " attempts: ") + first_line(f.error));
}

// The dead-letter step; answers the dependents the store failed.
Result<std::vector<Job>> dead_letter(ResultContext& ctx, const TaskFailure& f, const std::optional<Job>& job,
                                     const std::optional<std::string>& note) {
  if (job) return ctx.store.move_to_dead_letter(*job, f.error, note, false);
  // The job was gone when it was read, so there is nothing to move. Its claim is cleared here
  // because no dead-letter move will follow.
  log_warn(kTarget, "job " + f.job_id + " disappeared before DLQ move");
  log_side_error(ctx.store.clear_execution_claim(f.job_id, ctx.state.ns()),
                 "failed to clear the claim of vanished job " + f.job_id + ": ");
  return std::vector<Job>{};
}

// Records the failed attempt, then routes it to a retry, to an end together with its workflow run,
// or to the dead-letter queue. The fence must have been checked before, because the owner is not
// looked at again here. The error record, metric and breaker count come before the first step that
// can fail the outcome, so handling the same outcome again repeats them.
Result<HandledResult> handle_failure(ResultContext& ctx, const TaskFailure& f, std::optional<InFlightEntry> entry) {
  const Namespace& ns = ctx.state.ns();
  log_side_error(ctx.store.record_job_error(f.job_id, f.retry_count, f.error, ns),
                 "failed to record error for job " + f.job_id + ": ");
  log_side_error(ctx.store.record_metric(f.task_name, f.job_id, f.wall_time_ns, 0, false, ns),
                 "failed to record metric for job " + f.job_id + ": ");
  if (has_breaker(ctx, f.task_name)) {
    log_side_error(ctx.store.record_breaker_failure(f.task_name), "circuit breaker error for " + f.task_name + ": ");
  }
  auto job = ctx.store.get_job(f.job_id, ns);
  if (!job) return fail(job.error());
  const std::string queue = *job ? (*job)->queue : std::string();

  const RetryPolicy policy = ctx.state.retry_policy(f.task_name);
  FailureRoute route = route_failure(f.should_retry, f.retry_count, f.max_retries, policy);
  std::optional<std::string> note;
  if (route == FailureRoute::CheckBudget) {
    // One retry costs one token. The budget is dereferenced, so CheckBudget may be answered only
    // for a policy that has one. The result is passed on unopened: settle_retry_budget also
    // decides what a store error means for the route.
    const auto taken = ctx.store.take_tokens(retry_budget_key(ns, f.task_name), 1.0, *policy.retry_budget);
    BudgetVerdict verdict = settle_retry_budget(taken, f.task_name, f.job_id);
    route = verdict.route;
    note = std::move(verdict.note);
  }
  if (route == FailureRoute::Retry) {
    // One clock reading serves both the schedule and the logged delay, so the two agree.
    const int64_t now = ctx.clock.now_ms();
    const int64_t at = compute_retry_at(policy, f.retry_count, now, ctx.random);
    auto taken = ctx.store.schedule_retry(f.job_id, at, ns);
    if (!taken) return fail(taken.error());
    // The workflow run ended before the retry could be taken, so no wake-up is set and the report
    // says so.
    if (*taken == RetryTaken::RunEnded) {
      log_ended_with_run(f);
      return HandledResult{std::move(entry), {}, ResultOutcome::ended_with_run(f, queue)};
    }
    log_retry_scheduled(f, at - now);
    // Comes after the retry is stored, so that the queue is not woken for a job the store does not
    // yet hold as due.
    wake_queue_at(ctx, queue, at);
    return HandledResult{std::move(entry), {}, ResultOutcome::failed(ResultOutcomeKind::Retrying, f, queue)};
  }
  // A step of an ended run is not dead-lettered either: it ends with its
  // run, as its retry would have.
  if (*job && node_of_job_metadata((*job)->metadata)) {
    // Only a job whose metadata names a workflow node gets here, so other jobs do not pay for this
    // store call.
    auto ended = ctx.store.end_step_if_run_ended(f.job_id, ns);
    if (!ended) return fail(ended.error());
    if (*ended) {
      log_ended_with_run(f);
      return HandledResult{std::move(entry), {}, ResultOutcome::ended_with_run(f, queue)};
    }
  }
  auto dependents = dead_letter(ctx, f, *job, note);
  if (!dependents) return fail(dependents.error());
  // A vanished job was already warned about in dead_letter. The report is Dead in both cases.
  if (*job) log_dead_lettered(f);
  return HandledResult{std::move(entry), std::move(*dependents), ResultOutcome::failed(ResultOutcomeKind::Dead, f, queue)};
}

Result<HandledResult> handle_cancelled(ResultContext& ctx, const TaskCancelled& c, std::optional<InFlightEntry> entry) {
  const Namespace& ns = ctx.state.ns();
  // Not a side step: until it is written the job stays running, so a failure
  // fails the outcome (the supervisor writes it again later).
  if (auto r = ctx.store.mark_job_cancelled(c.job_id, ns); !r) return fail(r.error());
  log_side_error(ctx.store.record_metric(c.task_name, c.job_id, c.wall_time_ns, 0, false, ns),
                 "failed to record metric for cancelled job " + c.job_id + ": ");
  // Read only for the report's queue, yet an error here fails the outcome although the
  // cancellation is already written.
  auto job = ctx.store.get_job(c.job_id, ns);
  if (!job) return fail(job.error());
  ResultOutcome out = ResultOutcome::cancelled(c, *job ? (*job)->queue : std::string());
  // The job's own error, which a workflow step's node settles with.
  out.error = "cancelled by request";
  return HandledResult{std::move(entry), {}, std::move(out)};
}

// A fence as the store checks it; an attempt past the stored retry count's
// range cannot own the job.
ResultFence fence_of(const std::string& owner, uint32_t attempt, std::optional<int64_t> epoch) {
  // 2147483647 is kept as it is, while 2147483648 becomes -1.
  const int32_t stored = attempt > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                             ? -1
                             : static_cast<int32_t>(attempt);
  return ResultFence{owner, stored, epoch};
}

// Ends an attempt that went to sleep. It checks no fence and changes no job state: it takes the
// entry out, looks up the queue and arranges the wake-up.
Result<HandledResult> handle_slept(ResultContext& ctx, const TaskSlept& s) {
  // Done before the read, so a failed read returns an error with the entry already taken out.
  auto entry = ctx.state.finish_in_flight(s.job_id, s.attempt);
  auto job = ctx.store.get_job(s.job_id, ctx.state.ns());
  if (!job) return fail(job.error());
  const std::string queue = *job ? (*job)->queue : std::string();
  wake_queue_at(ctx, queue, s.wake_at);
  return HandledResult{std::move(entry), {}, ResultOutcome::sleeping(s, queue)};
}

}  // namespace

// Picks the identity a result is checked against. The in-flight entry comes first, then a recently
// finished one, which covers an outcome handled again after its first try took the entry out, then
// the identity the outcome itself carries. With none of these the fence stays empty, and
// check_fence_subject accepts the result without asking the store.
FenceSubject take_fence_subject(ResultContext& ctx, const std::string& job_id,
                                const std::optional<AttemptIdentity>& attempt) {
  FenceSubject out;
  out.entry = ctx.state.finish_in_flight(job_id, attempt);
  if (!out.entry) out.entry = ctx.state.in_flight().recently_finished(job_id, attempt);
  if (out.entry) {
    out.fence = fence_of(out.entry->owner, out.entry->attempt, out.entry->epoch);
  } else if (attempt) {
    out.fence = fence_of(attempt->owner, attempt->attempt, attempt->epoch);
  }
  return out;
}

void log_superseded(const std::string& job_id, const ResultFence& fence) {
  log_error(kTarget, "dropping superseded result for job " + job_id + " from attempt " +
                         std::to_string(fence.attempt) + " (owner " + fence.owner + ", epoch " +
                         epoch_text(fence.epoch) + "): the job is proceeding under another claim");
}

Result<FenceVerdict> check_fence_subject(ResultContext& ctx, const std::string& job_id, FenceSubject subject) {
  if (!subject.fence) return FenceVerdict{false, std::move(subject.entry)};
  // Refers into subject, so only the entry may be moved out of it while this is in use.
  const ResultFence& fence = *subject.fence;
  // The port takes the attempt unsigned and the store reads it back signed:
  // -1 (no stored count matches) arrives as it left.
  auto lost = ctx.store.check_result_fence(job_id, fence.owner, static_cast<uint32_t>(fence.attempt), fence.epoch,
                                           ctx.state.ns());
  // Unchecked, a superseded result could complete or fail a job another
  // worker runs: the outcome fails and is written again later.
  if (!lost) return fail(std::move(lost.error()));
  if (*lost) {
    log_superseded(job_id, fence);
    // The entry is withheld here, so the caller cannot report the lost attempt as its own.
    return FenceVerdict{true, std::nullopt};
  }
  return FenceVerdict{false, std::move(subject.entry)};
}

Result<FenceVerdict> check_result_fence(ResultContext& ctx, const std::string& job_id,
                                        const std::optional<AttemptIdentity>& attempt) {
  return check_fence_subject(ctx, job_id, take_fence_subject(ctx, job_id, attempt));
}

void record_breaker_success(ResultContext& ctx, const std::string& task_name) {
  if (!has_breaker(ctx, task_name)) return;
  log_side_error(ctx.store.record_breaker_success(task_name), "circuit breaker error for " + task_name + ": ");
}

// Writes a success without checking a fence, which the caller must have done. complete_job comes
// first and alone can fail the outcome: if it does, the claim is kept and neither the metric nor
// the breaker counts a success.
Result<ResultOutcome> complete_success(ResultContext& ctx, const SuccessRecord& s) {
  const Namespace& ns = ctx.state.ns();
  if (auto r = ctx.store.complete_job(s.job_id, s.result, ns); !r) return fail(r.error());
  log_side_error(ctx.store.clear_execution_claim(s.job_id, ns),
                 "failed to clear execution claim for job " + s.job_id + ": ");
  log_side_error(ctx.store.record_metric(s.task_name, s.job_id, s.wall_time_ns, 0, true, ns),
                 "failed to record metric for job " + s.job_id + ": ");
  record_breaker_success(ctx, s.task_name);
  return ResultOutcome::completed(s.job_id, s.task_name, s.wall_time_ns);
}

Result<HandledResult> handle_result(ResultContext& ctx, TaskOutcome outcome) {
  // A sleeping outcome leaves before the fence check, and handle_slept takes the in-flight entry
  // out itself.
  if (auto* slept = std::get_if<TaskSlept>(&outcome)) return handle_slept(ctx, *slept);
  auto checked = check_result_fence(ctx, outcome_job_id(outcome), outcome_attempt(outcome));
  if (!checked) return fail(std::move(checked.error()));
  FenceVerdict& fence = *checked;
  if (fence.superseded) return HandledResult{std::nullopt, {}, ResultOutcome::superseded(outcome_job_id(outcome))};
  if (auto* s = std::get_if<TaskSuccess>(&outcome)) {
    auto done = complete_success(ctx, SuccessRecord{s->job_id, s->task_name, std::move(s->result), s->wall_time_ns, std::nullopt});
    if (!done) return fail(done.error());
    return HandledResult{std::move(fence.entry), {}, std::move(*done)};
  }
  if (auto* f = std::get_if<TaskFailure>(&outcome)) return handle_failure(ctx, *f, std::move(fence.entry));
  // Cancelled is what remains after the tests above. If TaskOutcome gained another alternative
  // without a branch here, std::get would throw.
  return handle_cancelled(ctx, std::get<TaskCancelled>(outcome), std::move(fence.entry));
}

// Decides a failure's route without a store call, so that it can be settled elsewhere and the
// verdict passed to finish_failure. An empty answer means the retry budget has to be asked, which
// takes the store call made in handle_failure. In a plan, an unset retry_at means that no retry is
// wanted.
std::optional<PlannedFailure> plan_failure(ResultContext& ctx, const TaskFailure& f,
                                           std::optional<ResultFence> fence) {
  const RetryPolicy policy = ctx.state.retry_policy(f.task_name);
  const FailureRoute route = route_failure(f.should_retry, f.retry_count, f.max_retries, policy);
  if (route == FailureRoute::CheckBudget) return std::nullopt;
  PlannedFailure planned{FailedAttempt{f.job_id, f.task_name, f.retry_count, f.error, f.wall_time_ns,
                                       std::move(fence), std::nullopt, std::nullopt},
                         0};
  if (route == FailureRoute::Retry) {
    const int64_t now = ctx.clock.now_ms();
    planned.attempt.retry_at = compute_retry_at(policy, f.retry_count, now, ctx.random);
    // Kept for the log line: now = 10000 and a retry at 12500 give 2500, logged as "2.5 s".
    planned.retry_delay_ms = *planned.attempt.retry_at - now;
  }
  return planned;
}

// Does what follows a settled failure: the breaker count, the log line, the wake-up and the
// report. It does not write the job's state. The settlement must belong to this plan, since the
// plan supplies the retry time and delay.
Result<HandledResult> finish_failure(ResultContext& ctx, const TaskFailure& f, const PlannedFailure& planned,
                                     SettledFailure settled, FenceSubject subject) {
  const FailedAttempt& attempt = planned.attempt;
  // Answered first, so a superseded failure does not count against the breaker. The verdict is
  // read only when there is no error.
  if (!settled.error && settled.verdict == FailureVerdict::ClaimLost) {
    if (subject.fence) log_superseded(f.job_id, *subject.fence);
    return HandledResult{std::nullopt, {}, ResultOutcome::superseded(f.job_id)};
  }
  std::optional<InFlightEntry>& entry = subject.entry;
  if (has_breaker(ctx, f.task_name)) {
    log_side_error(ctx.store.record_breaker_failure(f.task_name), "circuit breaker error for " + f.task_name + ": ");
  }
  // The breaker count above stands even if the settlement failed, just as handle_failure counts
  // before its first error return.
  if (settled.error) return fail(std::move(*settled.error));
  switch (settled.verdict) {
    case FailureVerdict::Retrying:
      log_retry_scheduled(f, planned.retry_delay_ms);
      // retry_at is dereferenced unchecked, so a Retrying verdict requires a plan that asked for a
      // retry.
      wake_queue_at(ctx, settled.queue, *attempt.retry_at);
      return HandledResult{std::move(entry), {}, ResultOutcome::failed(ResultOutcomeKind::Retrying, f, settled.queue)};
    case FailureVerdict::RunEnded:
      log_ended_with_run(f);
      return HandledResult{std::move(entry), {}, ResultOutcome::ended_with_run(f, settled.queue)};
    case FailureVerdict::NotFound:
      return fail(CoreError::job_not_found(f.job_id));
    // Unlike NotFound, which fails the outcome, this still ends in a Dead report with the
    // settlement's queue and dependents.
    case FailureVerdict::Vanished:
      log_warn(kTarget, "job " + f.job_id + " disappeared before DLQ move");
      break;
    case FailureVerdict::DeadLettered:
      log_dead_lettered(f);
      break;
    // Does not arrive here: without an error it returned at the top, and with one the check before
    // the switch did.
    case FailureVerdict::ClaimLost:
      break;
  }
  return HandledResult{std::move(entry), std::move(settled.dependents),
                       ResultOutcome::failed(ResultOutcomeKind::Dead, f, settled.queue)};
}

// For a caller that already holds the fence subject. It is passed in rather than looked up again,
// because taking it removed the entry from the in-flight table.
Result<HandledResult> handle_failure_fenced(ResultContext& ctx, const TaskFailure& f, FenceSubject subject) {
  auto fence = check_fence_subject(ctx, f.job_id, std::move(subject));
  if (!fence) return fail(std::move(fence.error()));
  if (fence->superseded) return HandledResult{std::nullopt, {}, ResultOutcome::superseded(f.job_id)};
  return handle_failure(ctx, f, std::move(fence->entry));
}

// A job due later gets an entry in this scheduler's wake times, and one already due is announced
// through the store. With the clock at 1000, a job due at 1001 is scheduled and one due at 1000 is
// announced.
void wake_queue_at(ResultContext& ctx, const std::string& queue, int64_t at_ms) {
  if (ctx.clock.now_ms() < at_ms) {
    ctx.state.wake_times().schedule(at_ms);
    return;
  }
  // A failed announcement costs only latency: the next regular poll finds
  // the job.
  (void)ctx.store.notify_job_ready(ctx.state.ns(), queue, at_ms);
}

}  // namespace tarvon
