// StepSequence: matches the steps one attempt asks for against the steps
// earlier attempts of the job recorded.
//
// Each begin either replays a recorded step (its result is the answer and
// the code does not run) or makes a new step pending at the next free
// position; only that pending step may then be committed, and nothing else
// may begin until it is. A step asked for where the record holds a different
// one means the task's code changed under a recorded job: the begin fails
// with CoreError::StepSequenceChanged (or StepDivergence for a recorded
// sleep without deadline), and the attempt cannot go on.
//
// A sequence belongs to one step session; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/step_record.h"

namespace tarvon {

// The step begun and not yet committed.
struct PendingStep {
  std::string step_key;
  uint32_t position = 0;
  StepKind kind = StepKind::Run;
  bool operator==(const PendingStep&) const = default;
};

class StepSequence {
 public:
  // `recorded` holds the job's steps in position order, entry i at
  // position i (the session checks that before it builds the sequence).
  StepSequence(std::string job_id, std::vector<RecordedStep> recorded);

  const std::string& job_id() const { return job_id_; }
  const std::vector<RecordedStep>& recorded() const { return recorded_; }
  const std::vector<std::string>& running() const { return running_; }
  const std::optional<PendingStep>& pending() const { return pending_; }
  bool consumed(size_t index) const { return consumed_[index]; }

  // Recorded steps plus the steps committed in this attempt: the next new
  // step's position.
  uint64_t step_count = 0;
  // Result bytes of those steps.
  uint64_t total_bytes = 0;

  // ---- Begins. ----
  struct New {
    std::string step_key;
    uint32_t position = 0;
  };
  struct Recorded {
    size_t index = 0;
  };
  // Derives the step's identity and finds it in the record, or makes it the
  // pending step. Used by the two begins below.
  Result<std::variant<New, Recorded>> match_recorded_step(const std::string& name,
                                                          const std::optional<std::string>& key, StepKind kind);

  struct Run {  // run the code, then commit
    std::string step_key;
    uint32_t position = 0;
  };
  struct Memoized {  // the recorded result is the answer
    std::string step_key;
    std::string result;
  };
  using RunDecision = std::variant<Run, Memoized>;
  Result<RunDecision> begin_run_step(const std::string& name, const std::optional<std::string>& key);

  struct NewSleep {  // commit a new sleep and end the attempt
    std::string step_key;
    uint32_t position = 0;
  };
  struct StillSleeping {  // commit the recorded sleep again and end the attempt
    std::string step_key;
    uint32_t position = 0;
  };
  struct Elapsed {  // the recorded deadline passed: go on, commit nothing
    std::string step_key;
    int64_t wake_at = 0;
  };
  using SleepDecision = std::variant<NewSleep, StillSleeping, Elapsed>;
  // A missing name means "sleep".
  Result<SleepDecision> begin_sleep_step(const std::optional<std::string>& name,
                                         const std::optional<std::string>& key, int64_t now_ms);

  // After the store accepted a commit: clears the pending step when the
  // commit is exactly it; otherwise keeps it and fails ("out of turn").
  Result<void> check_commit_in_turn(const std::string& step_key, uint32_t position, StepKind kind);

  // The sequence-change error at recorded index `index` for the running key.
  CoreError make_sequence_change(size_t index, const std::string& running_key, StepKind running_kind) const;

  // The recorded steps this attempt never replayed, in position order.
  std::vector<std::string> unreached_keys() const;

 private:
  std::string job_id_;
  std::vector<RecordedStep> recorded_;
  std::vector<bool> consumed_;
  std::vector<std::string> running_;
  std::optional<PendingStep> pending_;
  std::unordered_map<std::string, size_t> by_key_;
  std::unordered_set<std::string> used_keys_;
  std::unordered_map<std::string, uint32_t> occurrences_;
  size_t cursor_ = 0;
};

// Up to eleven items around `focus`: five before, the focus, five after,
// with "…(n earlier), " and ", …(n more)" for what is cut; "(none)" for no
// items.
std::string format_step_window(const std::vector<std::string>& items, size_t focus);

// The divergence of a recorded sleep that has no deadline.
CoreError make_sleep_divergence(std::string_view job_id, int32_t position, std::string_view stored_key);

}  // namespace tarvon
