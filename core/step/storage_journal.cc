/*
 * Puts a Storage behind the StepJournal interface: each call goes to the Storage held by the
 * journal, and its result, error or not, is returned unchanged. The journal is handed out as a
 * shared pointer to const, so many sessions can use one.
 */
#include "core/step/storage_journal.h"

namespace tarvon {
namespace {

class StorageStepJournal final : public StepJournal {
 public:
  explicit StorageStepJournal(Storage storage) : storage_(std::move(storage)) {}

  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const override {
    return storage_.get_job(id, ns);
  }
  Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                   const std::optional<std::string>& ns) const override {
    return storage_.load_job_steps(job_id, ns);
  }
  Result<bool> claim_superseded(const std::string& job_id, const StepFence& fence) const override {
    // check_result_fence takes the fence in parts, while the commits below take it whole. True
    // means the attempt was replaced, the opposite sense of StepStore::claim_holds.
    return storage_.check_result_fence(job_id, fence.owner, fence.attempt, fence.epoch, fence.ns);
  }
  Result<bool> commit_run_step(const StepWrite& write, const StepFence& fence,
                               const StepLimits& limits) const override {
    return storage_.commit_run_step(write, fence, limits);
  }
  Result<SleepCommitResult> commit_sleep_step(const StepWrite& write, const StepFence& fence, int64_t wake_at,
                                              const StepLimits& limits) const override {
    return storage_.commit_sleep_step(write, fence, wake_at, limits);
  }

 private:
  Storage storage_;
};

}  // namespace

std::shared_ptr<const StepJournal> storage_step_journal(const Storage& storage) {
  // The journal keeps the clone as its own member and holds no reference to the caller's object.
  return std::make_shared<StorageStepJournal>(storage.clone());
}

}  // namespace tarvon
