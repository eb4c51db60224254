#include "core/scheduler/batch_completion.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr const char* kTarget = "tarvon_core::scheduler::result_handler";

struct Slot {
  std::optional<Result<ResultOutcome>> report;
  std::optional<InFlightEntry> entry;
  std::vector<Job> dependents;
  bool is_failure = false;
  int32_t retry_count = 0;
};

void complete_successes(ResultContext& ctx, const std::vector<SuccessRecord>& successes,
                        const std::vector<size_t>& index, std::vector<Slot>& slots) {
  if (successes.empty()) return;
  auto batch = ctx.store.complete_jobs(successes, ctx.state.ns());
  if (batch) {
    for (size_t i = 0; i < successes.size(); ++i) {
      const SuccessRecord& s = successes[i];
      if (auto r = ctx.store.record_breaker_success(s.task_name); !r) {
        log_error(kTarget, "circuit breaker error for " + s.task_name + ": " + r.error().message());
      }
      slots[index[i]].report = ResultOutcome::completed(s.job_id, s.task_name, s.wall_time_ns);
    }
    return;
  }
  log_warn(kTarget, "batch complete failed; finalizing successes per job: " + batch.error().message());
  for (size_t i = 0; i < successes.size(); ++i) slots[index[i]].report = complete_success(ctx, successes[i]);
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
  for (size_t i = 0; i < outcomes.size(); ++i) {
    TaskOutcome& outcome = outcomes[i];
    Slot& slot = slots[i];
    if (auto* f = std::get_if<TaskFailure>(&outcome)) {
      slot.is_failure = true;
      slot.retry_count = f->retry_count;
    }
    if (auto* s = std::get_if<TaskSuccess>(&outcome)) {
      FenceVerdict fence = check_result_fence(ctx, s->job_id);
      if (fence.superseded) {
        slot.report = ResultOutcome::superseded(s->job_id);
        continue;
      }
      slot.entry = std::move(fence.entry);
      successes.push_back(SuccessRecord{s->job_id, s->task_name, std::move(s->result), s->wall_time_ns});
      success_index.push_back(i);
      continue;
    }
    auto handled = handle_result(ctx, std::move(outcome));
    if (!handled) {
      slot.report = fail(handled.error());
      continue;
    }
    slot.entry = std::move(handled->entry);
    slot.dependents = std::move(handled->dependents);
    slot.report = std::move(handled->outcome);
  }
  complete_successes(ctx, successes, success_index, slots);
  if (events != nullptr) publish(*events, slots);
  std::vector<Result<ResultOutcome>> reports;
  reports.reserve(slots.size());
  for (Slot& slot : slots) reports.push_back(std::move(*slot.report));
  return reports;
}

}  // namespace tarvon
