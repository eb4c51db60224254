// The records a durable-step session and a step store exchange: the limits
// a job's journal is held to, a step as the store hands it back, a step the
// session asks the store to record, and the answer of a sleep commit.
//
// Plain values; copy and move them on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/step_doc.h"

namespace tarvon {

// A stored kind text: exactly "sleep" is a sleep, every other text a run.
inline StepKind step_kind_from_stored(std::string_view text) {
  return text == "sleep" ? StepKind::Sleep : StepKind::Run;
}

// What one job's journal may hold. Every limit test uses the effective value,
// the configured one capped by its ceiling.
struct StepLimits {
  static constexpr uint64_t kStepBytesCeiling = 1048576;
  static constexpr uint64_t kTotalBytesCeiling = 67108864;
  static constexpr uint64_t kStepsCeiling = 100000;

  uint64_t max_step_bytes = 262144;    // one run step's result
  uint64_t max_total_bytes = 4194304;  // all results of one job
  uint64_t max_steps = 1000;           // steps recorded for one job

  // The configured limits capped by their ceilings.
  StepLimits effective() const {
    return StepLimits{std::min(max_step_bytes, kStepBytesCeiling), std::min(max_total_bytes, kTotalBytesCeiling),
                      std::min(max_steps, kStepsCeiling)};
  }
  bool operator==(const StepLimits&) const = default;
};

// One step a job has recorded, in the position order a store loads them.
struct RecordedStep {
  std::string job_id;
  int32_t seq = 0;  // 0, 1, 2, ...
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::string> result;  // a run step's encoded result
  std::optional<int64_t> wake_at;     // a sleep step's deadline, ms
  int64_t created_at = 0;

  bool operator==(const RecordedStep&) const = default;
};

// The step a session asks a store to record. Borrows its texts and bytes:
// the caller keeps them alive for the call.
struct StepWrite {
  std::string_view job_id;
  std::string_view step_key;
  std::optional<std::string_view> result;  // run steps only
  int32_t seq = 0;
  StepKind kind = StepKind::Run;
};

// The answer of a sleep commit: whether the position already held this
// sleep (then its stored deadline was applied again), and the deadline the
// job was parked until.
struct SleepCommitResult {
  bool replayed = false;
  int64_t wake_at = 0;

  bool operator==(const SleepCommitResult&) const = default;
};

// The attempt a commit is made for: only the owner of the job's execution
// claim, on the attempt (retry count) it was dispatched with, may write.
// The epoch is compared only when both the claim and the fence carry one.
struct StepFence {
  std::string owner;
  int32_t attempt = 0;
  std::optional<int64_t> epoch;
  std::optional<std::string> ns;  // when given, the job must be in it
};

}  // namespace tarvon
