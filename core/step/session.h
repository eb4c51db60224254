// StepSession: one attempt's durable steps.
//
// A task asks its session, step by step, what each step must do: a run step
// already recorded for the job is answered from the record, a new one is run
// by the task (once the store has confirmed that the attempt still holds
// the job: a lost claim is ClaimLost before the body runs) and its encoded
// result committed before the task goes on, and a sleep records a wake time
// and ends the attempt. The session holds the
// recorded steps (loaded once at open), the StepSequence that matches each
// request against them, the limits, and the StepStore it commits through.
//
// Every failure is a CoreError; a failed commit leaves the pending step in
// place (the same decision may be committed again) and a limit failure
// writes nothing. Not thread-safe: the Python layer puts a lock around it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/step_record.h"
#include "core/step/sequence.h"
#include "core/step/step_store.h"

namespace tarvon {

inline constexpr const char* kStepSessionLogTarget = "tarvon_core::step::session";

// What begin_run decided. `memoized` is the recorded result of a replayed
// step (empty bytes when the record holds none); a new step carries no
// result but the pending step the session expects to be committed.
struct StepDecision {
  std::optional<std::string> memoized;
  std::string step_key;
  std::string idempotency_key;
  std::optional<PendingStep> pending;
};

// What a sleep decided: `elapsed` when the deadline in force has passed and
// the task goes on; otherwise the sleep is committed and the attempt ends.
struct StepSleepOutcome {
  bool elapsed = false;
  std::string step_key;
  int64_t wake_at = 0;
};

class StepSession {
 public:
  // Loads the job's steps through `store` and builds the sequence. Refuses a
  // store without steps and a journal whose positions are not 0, 1, 2, ...
  static Result<StepSession> open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits);

  const std::string& job_id() const { return job_id_; }
  // The id the durable run began under: the job's "__origin_job_id"
  // metadata member when it is a non-empty string, else the job's id.
  const std::string& run_key() const { return run_key_; }
  // run_key + ":" + step_key, for any text.
  std::string idempotency_key(const std::string& step_key) const { return run_key_ + ":" + step_key; }
  const StepSequence& sequence() const { return sequence_; }

  Result<StepDecision> begin_run(const std::string& name, const std::optional<std::string>& key);
  // Commits `encoded` as the result of `pending`; whether it was already
  // recorded.
  Result<bool> commit_pending_run_step(const PendingStep& pending, const std::string& encoded);
  // `wake_at` is the requested deadline, `now_ms` the clock read once.
  Result<StepSleepOutcome> sleep_step(const std::optional<std::string>& name, const std::optional<std::string>& key,
                                      int64_t wake_at, int64_t now_ms);
  // Logs one warning naming the recorded steps this attempt never reached.
  void warn_unreached_steps() const;

 private:
  StepSession(std::unique_ptr<StepStore> store, std::string job_id, std::string run_key,
              std::optional<std::string> ns, StepLimits limits, StepSequence sequence);
  Result<void> check_count_limit(const std::string& step_key) const;
  Result<SleepCommitResult> commit_sleep(const std::string& step_key, uint32_t position, int64_t wake_at);

  std::unique_ptr<StepStore> store_;
  std::string job_id_;
  std::string run_key_;
  std::optional<std::string> ns_;
  StepLimits limits_;
  StepSequence sequence_;
};

// The run key of a job's metadata (see StepSession::run_key).
std::string step_run_key(const Job& job);

}  // namespace tarvon
