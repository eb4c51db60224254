// StepStore: where a step session loads its job's recorded steps and
// commits new ones. One object per session, owned by it.
//
// A store's commits enforce the execution-claim fence of the front end that
// made it and the journal's own checks (divergence, limits); the session
// relies only on the answers below. Called on the session's thread, under
// its lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/step_record.h"

namespace tarvon {

class StepStore {
 public:
  virtual ~StepStore() = default;

  // Whether this store keeps steps at all.
  virtual bool supports_steps() const = 0;
  // The job's recorded steps in position order.
  virtual Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                           const std::optional<std::string>& ns) = 0;
  // Whether the attempt still holds the job's execution claim, asked right
  // before the body of a new run step runs: false once it was lost (the
  // job was handed back, requeued or taken over since).
  virtual Result<bool> claim_holds(const std::string& job_id, const std::optional<std::string>& ns) = 0;
  // Records a run step; true when the very same step was already recorded at
  // that position (a harmless repeat).
  virtual Result<bool> commit_run_step(const StepWrite& write, const StepLimits& limits,
                                       const std::optional<std::string>& ns) = 0;
  // Records a sleep step, ends the attempt's claim and parks the job until
  // the effective deadline.
  virtual Result<SleepCommitResult> commit_sleep_step(const StepWrite& write, int64_t wake_at,
                                                      const StepLimits& limits,
                                                      const std::optional<std::string>& ns) = 0;
};

}  // namespace tarvon
