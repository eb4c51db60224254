// The durable-step journal on the front: each backend provides the three
// operations as functions over its own store, found by overload.
#include "core/storage/sqlite/sqlite_steps.h"
#include "core/storage/storage.h"

namespace tarvon {

#define TARVON_DISPATCH_STEPS(fn, ...) std::visit([&](const auto& b) { return fn(b, __VA_ARGS__); }, backend_)

Result<std::vector<RecordedStep>> Storage::load_job_steps(const std::string& job_id,
                                                          const std::optional<std::string>& ns) const {
  return TARVON_DISPATCH_STEPS(sqlite_load_job_steps, job_id, ns);
}

Result<bool> Storage::commit_run_step(const StepWrite& step, const StepFence& fence, const StepLimits& limits) const {
  return TARVON_DISPATCH_STEPS(sqlite_commit_run_step, step, fence, limits);
}

Result<SleepCommitResult> Storage::commit_sleep_step(const StepWrite& step, const StepFence& fence, int64_t wake_at,
                                                     const StepLimits& limits) const {
  return TARVON_DISPATCH_STEPS(sqlite_commit_sleep_step, step, fence, wake_at, limits);
}

#undef TARVON_DISPATCH_STEPS

}  // namespace tarvon
