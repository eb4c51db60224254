// The durable-step journal on the front: plain dispatch to the backend.
#include "core/storage/storage.h"

namespace tarvon {

Result<std::vector<RecordedStep>> Storage::load_job_steps(const std::string& job_id,
                                                          const std::optional<std::string>& ns) const {
  return backend_->load_job_steps(job_id, ns);
}

// The fence is passed on and not checked here, because a claim found valid beforehand could be
// lost before the write.
Result<bool> Storage::commit_run_step(const StepWrite& step, const StepFence& fence, const StepLimits& limits) const {
  return backend_->commit_run_step(step, fence, limits);
}

// The wake_at argument is an instant and not a duration; success also means that the attempt no
// longer holds the job.
Result<SleepCommitResult> Storage::commit_sleep_step(const StepWrite& step, const StepFence& fence, int64_t wake_at,
                                                     const StepLimits& limits) const {
  return backend_->commit_sleep_step(step, fence, wake_at, limits);
}

}  // namespace tarvon
