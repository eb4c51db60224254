// MemoryStepStore: a StepStore over a vector, for step-session tests.
//
// It hands back the steps it was built with, records every commit it
// receives (so a test can see whether the session reached the store), and
// answers commits from the scripted fields: `fail_with` makes the next
// commits fail, `already` and `sleep_answer` are the answers otherwise. The
// claim holds unless `claim_lost` is set or `claim_error` fails the check;
// every check is counted. It
// enforces nothing of a real journal; the SQLite journal's tests do that.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/step/step_store.h"

namespace tarvon::testing {

struct StepCommitLog {
  std::string step_key;
  int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<std::string> result;
  std::optional<int64_t> wake_at;
};

struct MemoryStepState {
  std::vector<RecordedStep> recorded;
  bool supports = true;
  std::optional<CoreError> load_error;
  std::optional<CoreError> fail_with;
  bool already = false;
  std::optional<SleepCommitResult> sleep_answer;  // default: not replayed, the requested deadline
  std::vector<StepCommitLog> commits;
  bool claim_lost = false;
  std::optional<CoreError> claim_error;
  uint32_t claim_checks = 0;
};

class MemoryStepStore final : public StepStore {
 public:
  explicit MemoryStepStore(std::shared_ptr<MemoryStepState> state) : state_(std::move(state)) {}

  bool supports_steps() const override { return state_->supports; }
  Result<std::vector<RecordedStep>> load_job_steps(const std::string&, const std::optional<std::string>&) override {
    if (state_->load_error) return fail(*state_->load_error);
    return state_->recorded;
  }
  Result<bool> claim_holds(const std::string&, const std::optional<std::string>&) override {
    ++state_->claim_checks;
    if (state_->claim_error) return fail(*state_->claim_error);
    return !state_->claim_lost;
  }
  Result<bool> commit_run_step(const StepWrite& w, const StepLimits&, const std::optional<std::string>&) override {
    log(w, std::nullopt);
    if (state_->fail_with) return fail(*state_->fail_with);
    return state_->already;
  }
  Result<SleepCommitResult> commit_sleep_step(const StepWrite& w, int64_t wake_at, const StepLimits&,
                                              const std::optional<std::string>&) override {
    log(w, wake_at);
    if (state_->fail_with) return fail(*state_->fail_with);
    return state_->sleep_answer.value_or(SleepCommitResult{false, wake_at});
  }

 private:
  void log(const StepWrite& w, std::optional<int64_t> wake_at) {
    std::optional<std::string> result;
    if (w.result) result = std::string(*w.result);
    state_->commits.push_back({std::string(w.step_key), w.seq, w.kind, std::move(result), wake_at});
  }
  std::shared_ptr<MemoryStepState> state_;
};

}  // namespace tarvon::testing
