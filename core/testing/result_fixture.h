// The set-up a result handler is tested in: the scheduler state of worker
// kResultWorker on queue "q", a fake store and fake events sharing one call
// log, a manual clock at kResultNow and scripted randomness. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/scheduler/result_handler.h"
#include "core/scheduler/scheduler_state.h"
#include "core/testing/fake_result_store.h"
#include "core/testing/test_random.h"

namespace tarvon::testing {

inline constexpr int64_t kResultNow = 1'700'000'000'000;
inline const std::string kResultWorker = "worker-a";

class ResultHandlingTest : public ::testing::Test {
 protected:
  // The worker serves namespace `ns`; the random source gives `random`.
  ResultHandlingTest(std::optional<std::string> ns, uint64_t random)
      : state_({"q"}, SchedulerConfig{}, std::move(ns), kResultWorker, 0),
        store_(log_),
        events_(log_),
        random_{random} {}

  ResultContext ctx() { return ResultContext{state_, store_, clock_, random_}; }

  // A job dispatched by this worker: running in the store under our claim.
  // Answers the dispatch's identity, as its runner's outcome names it.
  AttemptIdentity dispatch(const std::string& id, int64_t epoch, uint32_t attempt = 0) {
    store_.add_running(id, "q", kResultWorker, epoch, attempt);
    return state_.register_in_flight(id, "task", "q", attempt, epoch);
  }

  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  SchedulerState state_;
  FakeResultStore store_;
  FakeResultEvents events_;
  ManualClock clock_{kResultNow, 0};
  ScriptedRandom random_;
};

}  // namespace tarvon::testing
