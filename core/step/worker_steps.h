// WorkerSteps: the durable steps of a worker that holds its jobs' execution
// claims and reaches the store directly.
//
// Every session opened here commits through a WorkerStepStore fenced on the
// whole identity of the attempt it was opened for: the worker's id (the
// claim owner), the claim epoch the attempt was dispatched under and its
// attempt number. Once the job is no longer running on that attempt under
// that claim, a commit fails with CoreError::ClaimLost and writes nothing.
// The epoch matters where the attempt number cannot tell two attempts apart:
// a job requeued while it ran is claimed again on the same attempt number,
// often by the same worker, and only the new claim's epoch separates the
// call still running from the one that replaced it. So a session is opened
// for a ClaimedAttempt, attempt and epoch in one required value: no
// executor can open one and leave the epoch out. The owner is fixed when
// the handle is made (the worker's own id, or the one a worker passed to
// its child); callers cannot name another.
//
// Before the body of a new run step runs, the session asks the store
// whether the claim still holds, with the same fence: an attempt replaced
// while it ran learns it before it repeats a side effect, not only when its
// commit is refused.
//
// StepJournal is the store side: the job read, the claim check and the
// three journal operations with the fence attached. Immutable after construction;
// thread-safe; any number of sessions may be opened from one handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/step_record.h"
#include "core/step/session.h"

namespace tarvon {

class StepJournal {
 public:
  virtual ~StepJournal() = default;
  // The job by id; absent when missing or (with `ns`) in another namespace.
  virtual Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const = 0;
  virtual Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                           const std::optional<std::string>& ns) const = 0;
  // True when the attempt `fence` names no longer holds the job (the result
  // fence its outcome would meet).
  virtual Result<bool> claim_superseded(const std::string& job_id, const StepFence& fence) const = 0;
  virtual Result<bool> commit_run_step(const StepWrite& write, const StepFence& fence,
                                       const StepLimits& limits) const = 0;
  virtual Result<SleepCommitResult> commit_sleep_step(const StepWrite& write, const StepFence& fence,
                                                      int64_t wake_at, const StepLimits& limits) const = 0;
};

// The dispatch a session is opened for: the job's retry count it was
// dispatched with and the epoch of the execution claim it runs under (never
// negative: claims draw theirs from 63 bits).
struct ClaimedAttempt {
  uint32_t attempt = 0;
  int64_t epoch = 0;
};

// The limits every worker session is opened with.
inline constexpr StepLimits kWorkerStepLimits{262144, 4194304, 1000};

class WorkerSteps {
 public:
  WorkerSteps(std::string owner, std::optional<std::string> ns, std::shared_ptr<const StepJournal> journal)
      : owner_(std::move(owner)), ns_(std::move(ns)), journal_(std::move(journal)) {}

  const std::string& owner() const { return owner_; }
  const std::optional<std::string>& ns() const { return ns_; }

  // Reads the job (in the handle's namespace) and opens its session for
  // `claimed`. A job id or owner holding a NUL and a negative epoch are
  // CoreError::Config, refused before the store is asked anything; a
  // missing job and an attempt other than the job's retry count are
  // ClaimLost: the attempt was superseded.
  Result<StepSession> open_step_session(const std::string& job_id, const ClaimedAttempt& claimed) const;

 private:
  std::string owner_;
  std::optional<std::string> ns_;
  std::shared_ptr<const StepJournal> journal_;
};

}  // namespace tarvon
