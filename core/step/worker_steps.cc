/*
 * Opens a step session for one claimed attempt of a job and ties its later commits to that
 * attempt. open_step_session refuses unusable input, reads the job, compares its retry count with
 * the claimed attempt, and then gives the session a WorkerStepStore of its own over the shared
 * journal. That store adds owner, attempt and epoch to claim checks and commits; loading steps
 * needs no fence. Opening does not compare the epoch with the current claim, so an outdated one
 * shows only in calls that carry the fence.
 */
#include "core/step/worker_steps.h"

#include <utility>

#include "core/base/text_forms.h"

namespace tarvon {
namespace {

// The session's store: the journal with this attempt's whole fence
// attached: owner, attempt and the claim's epoch.
class WorkerStepStore final : public StepStore {
 public:
  WorkerStepStore(std::shared_ptr<const StepJournal> journal, std::string owner, int32_t attempt, int64_t epoch)
      : journal_(std::move(journal)), owner_(std::move(owner)), attempt_(attempt), epoch_(epoch) {}

  // StepSession::open refuses a store that answers false here.
  bool supports_steps() const override { return true; }

  Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                   const std::optional<std::string>& ns) override {
    return journal_->load_job_steps(job_id, ns);
  }

  Result<bool> claim_holds(const std::string& job_id, const std::optional<std::string>& ns) override {
    // The journal answers the opposite question, so its answer is negated. A failed check is
    // passed on as an error and must not be taken for either answer.
    auto superseded = journal_->claim_superseded(job_id, fence(ns));
    if (!superseded) return fail(std::move(superseded.error()));
    return !*superseded;
  }

  Result<bool> commit_run_step(const StepWrite& write, const StepLimits& limits,
                               const std::optional<std::string>& ns) override {
    return journal_->commit_run_step(write, fence(ns), limits);
  }

  Result<SleepCommitResult> commit_sleep_step(const StepWrite& write, int64_t wake_at, const StepLimits& limits,
                                              const std::optional<std::string>& ns) override {
    return journal_->commit_sleep_step(write, fence(ns), wake_at, limits);
  }

 private:
  // Built anew for each call because the namespace comes with the call, while the other three
  // parts stay as they were when the session was opened.
  StepFence fence(const std::optional<std::string>& ns) const { return StepFence{owner_, attempt_, epoch_, ns}; }

  std::shared_ptr<const StepJournal> journal_;
  std::string owner_;
  int32_t attempt_;
  int64_t epoch_;
};

// What no store could be asked about: PostgreSQL keeps no NUL in a text
// (the others would, and so answer otherwise), and no claim has a negative
// epoch.
std::optional<CoreError> open_refusal(const std::string& job_id, const std::string& owner, int64_t epoch) {
  // The order of these checks decides which fault is named when several apply.
  if (job_id.find('\0') != std::string::npos) {
    return CoreError::config("job_id must not contain a NUL character: " + shown_text(job_id));
  }
  if (owner.find('\0') != std::string::npos) {
    return CoreError::config("owner must not contain a NUL character: " + shown_text(owner));
  }
  if (epoch < 0) return CoreError::config("epoch must be at least 0, got " + std::to_string(epoch));
  return std::nullopt;
}

}  // namespace

Result<StepSession> WorkerSteps::open_step_session(const std::string& job_id, const ClaimedAttempt& claimed) const {
  if (auto refused = open_refusal(job_id, owner_, claimed.epoch)) return fail(std::move(*refused));
  const uint32_t attempt = claimed.attempt;
  auto job = journal_->get_job(job_id, ns_);
  // A read that fails keeps its own error. A read that works but finds no job, which includes a
  // job in another namespace, becomes a lost claim.
  if (!job) return fail(std::move(job.error()));
  if (!*job) return fail(CoreError::claim_lost("job " + named_text(job_id) + " no longer exists"));
  const Job& j = **job;
  // The sign is tested before the cast, because -1 would turn into 4294967295 and could match an
  // attempt of that number.
  if (j.retry_count < 0 || static_cast<uint32_t>(j.retry_count) != attempt) {
    return fail(CoreError::claim_lost("job " + named_text(job_id) + " is on attempt " +
                                      std::to_string(j.retry_count) + " and this one is " + std::to_string(attempt)));
  }
  // Passes the job's retry_count, which equals the attempt by now and already has the fence's
  // int32_t type.
  auto store = std::make_unique<WorkerStepStore>(journal_, owner_, j.retry_count, claimed.epoch);
  return StepSession::open(std::move(store), j, kWorkerStepLimits);
}

}  // namespace tarvon
