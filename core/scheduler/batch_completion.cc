#include "core/scheduler/batch_completion.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "core/base/log.h"
#include "core/scheduler/result_bound.h"
#include "core/scheduler/store_health.h"

namespace tarvon {
namespace {

constexpr const char* kBatchLogTarget = "tarvon_core::scheduler::result_handler";

struct Slot {
  std::optional<Result<ResultOutcome>> report;
  // Until handled, what the outcome is fenced with; then the entry it was
  // handled with.
  FenceSubject subject;
  std::optional<InFlightEntry> entry;
  std::vector<Job> dependents;
  bool is_failure = false;
  int32_t retry_count = 0;
};

// The per-job road when the batch could not be recorded: each success is
// fenced and completed on its own, with its own report.
void complete_one_by_one(ResultContext& ctx, const std::vector<SuccessRecord>& successes,
                         const std::vector<size_t>& index, std::vector<Slot>& slots) {
  for (size_t i = 0; i < successes.size(); ++i) {
    Slot& slot = slots[index[i]];
    auto fence = check_fence_subject(ctx, successes[i].job_id, std::move(slot.subject));
    if (!fence) {
      slot.report = fail(std::move(fence.error()));
      continue;
    }
    if (fence->superseded) {
      slot.report = ResultOutcome::superseded(successes[i].job_id);
      continue;
    }
    slot.entry = std::move(fence->entry);
    slot.report = complete_success(ctx, successes[i]);
  }
}

// A batch the store could not take because it cannot take any work now
// (store_unavailable: unreachable, locked, full) gives each of its outcomes
// that error, to be written again later: taken apart, each part would only
// fail the same way, one call after another.
bool fail_all_while_unavailable(const Result<void>& batch, const std::vector<size_t>& index, std::vector<Slot>& slots) {
  if (batch || !store_unavailable(batch.error())) return false;
  for (size_t i : index) slots[i].report = fail(batch.error());
  return true;
}

template <typename T>
Result<void> status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

void complete_successes(ResultContext& ctx, const std::vector<SuccessRecord>& successes,
                        const std::vector<size_t>& index, std::vector<Slot>& slots) {
  if (successes.empty()) return;
  auto verdicts = ctx.store.complete_jobs_fenced(successes, ctx.state.ns());
  if (fail_all_while_unavailable(status_of(verdicts), index, slots)) return;
  if (!verdicts || verdicts->size() != successes.size()) {
    log_warn(kBatchLogTarget, "batch complete failed; finalizing successes per job: " +
                          (verdicts ? std::string("a verdict per result is missing") : verdicts.error().message()));
    complete_one_by_one(ctx, successes, index, slots);
    return;
  }
  for (size_t i = 0; i < successes.size(); ++i) {
    const SuccessRecord& s = successes[i];
    Slot& slot = slots[index[i]];
    switch ((*verdicts)[i]) {
      case CompletionVerdict::Completed:
        slot.entry = std::move(slot.subject.entry);
        record_breaker_success(ctx, s.task_name);
        slot.report = ResultOutcome::completed(s.job_id, s.task_name, s.wall_time_ns);
        break;
      case CompletionVerdict::ClaimLost:
        if (s.fence) log_superseded(s.job_id, *s.fence);
        slot.report = ResultOutcome::superseded(s.job_id);
        break;
      case CompletionVerdict::NotFound:
        slot.entry = std::move(slot.subject.entry);
        slot.report = fail(CoreError::job_not_found(s.job_id));
        break;
    }
  }
}

void set_handled(Slot& slot, Result<HandledResult> handled) {
  if (!handled) {
    slot.report = fail(handled.error());
    return;
  }
  slot.entry = std::move(handled->entry);
  slot.dependents = std::move(handled->dependents);
  slot.report = std::move(handled->outcome);
}

// The failures of the batch whose route is known without the store, in
// input order, settled with one store operation; when it fails, each is
// fenced and handled on its own.
void settle_failures(ResultContext& ctx, std::vector<TaskOutcome>& outcomes,
                     const std::vector<PlannedFailure>& planned, const std::vector<size_t>& index,
                     std::vector<Slot>& slots) {
  if (planned.empty()) return;
  std::vector<FailedAttempt> attempts;
  attempts.reserve(planned.size());
  for (const PlannedFailure& p : planned) attempts.push_back(p.attempt);
  auto settled = ctx.store.settle_failures(attempts, ctx.state.ns());
  if (fail_all_while_unavailable(status_of(settled), index, slots)) return;
  if (!settled || settled->size() != attempts.size()) {
    log_warn(kBatchLogTarget, "batch failure settling failed; handling failures per job: " +
                                  (settled ? std::string("a verdict per failure is missing") : settled.error().message()));
    for (size_t i = 0; i < attempts.size(); ++i) {
      Slot& slot = slots[index[i]];
      const auto& f = std::get<TaskFailure>(outcomes[index[i]]);
      set_handled(slot, handle_failure_fenced(ctx, f, std::move(slot.subject)));
    }
    return;
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    Slot& slot = slots[index[i]];
    const auto& f = std::get<TaskFailure>(outcomes[index[i]]);
    set_handled(slot, finish_failure(ctx, f, planned[i], std::move((*settled)[i]), std::move(slot.subject)));
  }
}

void publish(ResultEvents& events, std::vector<Slot>& slots) {
  for (Slot& slot : slots) {
    if (!slot.report->has_value()) continue;
    events.emit_job_event(**slot.report, slot.entry, slot.is_failure, slot.retry_count);
    events.emit_cancelled(std::move(slot.dependents), kDependencyFailedReason);
  }
}

}  // namespace

std::vector<Result<ResultOutcome>> handle_result_batch(ResultContext& ctx, std::vector<TaskOutcome> outcomes,
                                                       ResultEvents* events) {
  std::vector<Slot> slots(outcomes.size());
  std::vector<SuccessRecord> successes;
  std::vector<size_t> success_index;
  std::vector<PlannedFailure> failures;
  std::vector<size_t> failure_index;
  // A failure, its fence subject taken: settled with the batch's others when
  // its route is known without the store, else handled on its own now.
  const auto add_failure = [&](size_t i, const TaskFailure& f) {
    Slot& slot = slots[i];
    slot.is_failure = true;
    slot.retry_count = f.retry_count;
    if (auto planned = plan_failure(ctx, f, slot.subject.fence)) {
      failures.push_back(std::move(*planned));
      failure_index.push_back(i);
    } else {
      set_handled(slot, handle_failure_fenced(ctx, f, std::move(slot.subject)));
    }
  };
  for (size_t i = 0; i < outcomes.size(); ++i) {
    TaskOutcome& outcome = outcomes[i];
    Slot& slot = slots[i];
    if (auto* f = std::get_if<TaskFailure>(&outcome)) {
      // Fenced inside the store's settling, as successes are.
      slot.subject = take_fence_subject(ctx, f->job_id, f->attempt);
      add_failure(i, *f);
      continue;
    }
    if (auto* s = std::get_if<TaskSuccess>(&outcome)) {
      // The fence is checked inside the batch's own transaction.
      slot.subject = take_fence_subject(ctx, s->job_id, s->attempt);
      auto over = result_over_bound(ctx, *s, slot.subject.entry);
      if (!over) {
        slot.report = fail(std::move(over.error()));
        continue;
      }
      if (*over) {
        // The result is dropped here: the attempt fails as if it had raised.
        outcome = std::move(**over);
        add_failure(i, std::get<TaskFailure>(outcome));
        continue;
      }
      successes.push_back(
          SuccessRecord{s->job_id, s->task_name, std::move(s->result), s->wall_time_ns, slot.subject.fence});
      success_index.push_back(i);
      continue;
    }
    set_handled(slot, handle_result(ctx, std::move(outcome)));
  }
  settle_failures(ctx, outcomes, failures, failure_index, slots);
  complete_successes(ctx, successes, success_index, slots);
  if (events != nullptr) publish(*events, slots);
  std::vector<Result<ResultOutcome>> reports;
  reports.reserve(slots.size());
  for (Slot& slot : slots) {
    // Only an outcome settled under this worker's claim names its node: a
    // superseded one has no entry left.
    if (slot.report->has_value() && slot.entry) {
      (*slot.report)->workflow_run_id = slot.entry->workflow_run_id;
      (*slot.report)->workflow_node_name = slot.entry->workflow_node_name;
    }
    reports.push_back(std::move(*slot.report));
  }
  return reports;
}

}  // namespace tarvon
