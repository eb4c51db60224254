/*
 * Compares a successful task's result with the store's bound and, when it is longer, builds the
 * failure that takes its place. The retry numbers come from the in-flight entry or, without one,
 * from the stored job.
 */
#include "core/scheduler/result_bound.h"

#include <utility>

#include "core/base/log.h"
#include "core/storage/capabilities.h"

namespace tarvon {
namespace {

constexpr const char* kTarget = "tarvon_core::scheduler::result_handler";

std::optional<std::string> result_bound_fault(std::string_view task_name, uint64_t size, uint64_t bound) {
  // A result of exactly the bound still fits.
  if (size <= bound) return std::nullopt;
  return "task '" + std::string(task_name) + "': result is " + std::to_string(size) +
         " bytes, more than a job may keep: " + job_bound_text(bound) +
         "; keep large data outside the job and return a reference to it";
}

}  // namespace

Result<std::optional<TaskFailure>> result_over_bound(ResultContext& ctx, const TaskSuccess& success,
                                                     const std::optional<InFlightEntry>& entry) {
  // A task that returned nothing counts as 0 bytes.
  const uint64_t size = success.result ? success.result->size() : 0;
  auto fault = result_bound_fault(success.task_name, size, ctx.store.max_result_bytes());
  if (!fault) return std::optional<TaskFailure>();
  // The two zeros hold the places of retry_count and max_retries until they are filled in below.
  TaskFailure failure{success.job_id, std::move(*fault), success.task_name, success.wall_time_ns, 0, 0,
                      /*should_retry=*/true, /*timed_out=*/false, success.attempt};
  if (entry) {
    failure.retry_count = static_cast<int32_t>(entry->attempt);
    failure.max_retries = entry->max_retries;
  } else {
    auto job = ctx.store.get_job(success.job_id, ctx.state.ns());
    // A failed lookup returns an error instead of a failure with made-up retry numbers.
    if (!job) return fail(std::move(job.error()));
    if (!*job) return fail(CoreError::job_not_found(success.job_id));
    failure.retry_count = (*job)->retry_count;
    failure.max_retries = (*job)->max_retries;
  }
  // Logged last, so a lookup that failed leaves no line about a failed attempt.
  log_error(kTarget, "[tarvon] Task " + failure.task_name + " [" + failure.job_id + "] failed: " + failure.error);
  return std::optional<TaskFailure>(std::move(failure));
}

}  // namespace tarvon
