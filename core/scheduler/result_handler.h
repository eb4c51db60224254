// Result handling: turns one TaskOutcome into the store's new state of the
// job and a per-job report.
//
// Every outcome but a durable sleep first passes the result fence: the
// in-flight entry of the dispatch that produced it (the outcome names it;
// never another dispatch of the same job) is taken out and the store is
// asked whether that dispatch's claim (owner, attempt, epoch) still holds.
// A result whose entry is gone is fenced with that dispatch's recently
// finished entry, or else with the identity it carries, so an attempt the
// maintenance tick already failed (and the job since retried under a new
// claim), or one an operator requeued, cannot complete or fail the job
// again. A lost claim drops the result: nothing is written and the report
// is "superseded". A fence that cannot be checked fails the handling like a
// failed write: the entry stays among the recently finished and the outcome
// is written again later (the supervisor's rewrites), fenced then.
//
// Then: a success completes the job; a failure records its error, metric
// and (for a task run under a breaker) breaker failure and is retried (with the task's backoff, through its
// retry budget when it has one) or dead-lettered; a cancellation ends the
// job as cancelled; a sleep writes nothing (the step session stored the
// job) and only wakes the poller when the job falls due. Side records
// (metrics, error history, breaker, claim release) never fail a result:
// their errors are logged at error level and handling goes on.
//
// Runs on the caller's thread; holds no lock across a store call. Publishes
// no events itself (see result_events.h).
#pragma once

#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/scheduler/random_source.h"
#include "core/scheduler/result_store.h"
#include "core/scheduler/result_types.h"
#include "core/scheduler/scheduler_state.h"
#include "core/base/clock.h"

namespace tarvon {

struct ResultContext {
  SchedulerState& state;
  ResultStore& store;
  Clock& clock;
  RandomSource& random;
};

// What a result is fenced with: the entry of its dispatch, when there is
// one, and the claim the store is asked about (the entry's, or the
// outcome's own identity when the entry is gone); no fence: the result is
// handled without one (it names no dispatch and its job has no entry).
struct FenceSubject {
  std::optional<InFlightEntry> entry;
  std::optional<ResultFence> fence;
};

struct FenceVerdict {
  bool superseded = false;
  // The entry the result is handled with (none: handled without an entry).
  std::optional<InFlightEntry> entry;
};

Result<FenceVerdict> check_result_fence(ResultContext& ctx, const std::string& job_id,
                                        const std::optional<AttemptIdentity>& attempt);
// The two halves of check_result_fence: what the result is fenced with (its
// entry taken out of the in-flight registry), and the store's verdict on it
// (its error when the store could not be asked). A superseded result is
// logged.
FenceSubject take_fence_subject(ResultContext& ctx, const std::string& job_id,
                                const std::optional<AttemptIdentity>& attempt);
Result<FenceVerdict> check_fence_subject(ResultContext& ctx, const std::string& job_id, FenceSubject subject);
void log_superseded(const std::string& job_id, const ResultFence& fence);

// A breaker success for the task, when this worker runs it under a breaker
// (no store access otherwise); a failure is logged.
void record_breaker_success(ResultContext& ctx, const std::string& task_name);

Result<HandledResult> handle_result(ResultContext& ctx, TaskOutcome outcome);

// The success steps of one job: complete it (an error ends the call), then
// release its claim, record its metric and a breaker success.
Result<ResultOutcome> complete_success(ResultContext& ctx, const SuccessRecord& success);

// A failure settled with others of its batch (ResultStore::settle_failures):
// the attempt as the store takes it, its route decided here (the retry's due
// time drawn now), fenced with `fence`. None when the route needs the task's
// retry budget: such a failure goes through handle_failure_fenced.
struct PlannedFailure {
  FailedAttempt attempt;
  int64_t retry_delay_ms = 0;  // from the instant the route was decided
};
std::optional<PlannedFailure> plan_failure(ResultContext& ctx, const TaskFailure& failure,
                                           std::optional<ResultFence> fence);
// The report of a failure the store settled as `settled`: its log line,
// breaker failure and wake-up, as handling it alone gives them.
Result<HandledResult> finish_failure(ResultContext& ctx, const TaskFailure& failure, const PlannedFailure& planned,
                                     SettledFailure settled, FenceSubject subject);
// One failure handled alone, what it is fenced with already taken.
Result<HandledResult> handle_failure_fenced(ResultContext& ctx, const TaskFailure& failure, FenceSubject subject);

// A job of `queue` due at `at_ms`: a time still ahead goes on the wake list,
// a due time is announced to the store's wake-up path.
void wake_queue_at(ResultContext& ctx, const std::string& queue, int64_t at_ms);

}  // namespace tarvon
