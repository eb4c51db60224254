#include "core/scheduler/dispatch_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/dispatch.h"
#include "core/testing/fake_result_store.h"
#include "core/testing/log_capture.h"
#include "core/testing/poll_rig.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using testing::kSchedulerNow;

constexpr int64_t kEpoch = 41;

// What the store holds of the job's claim when the runner is about to
// start it.
enum class Claim { Held, HandedBack, TakenByAnother, CheckFails };

struct Case {
  const char* name;
  int64_t recheck_ms;  // the knob
  int64_t waited_ms;   // from dispatch to the start
  Claim claim;
  bool starts;
  bool asks_store;
  std::optional<LogLevel> line;  // the one line logged, if any
};

const Case kCases[] = {
    {"FreshJobStartsWithNoStoreCall", 5000, 4999, Claim::HandedBack, true, false, std::nullopt},
    {"StaleJobWithItsClaimHeldStarts", 5000, 5000, Claim::Held, true, true, std::nullopt},
    {"StaleJobHandedBackIsDropped", 5000, 62'000, Claim::HandedBack, false, true, LogLevel::Info},
    {"StaleJobClaimedByAnotherIsDropped", 5000, 62'000, Claim::TakenByAnother, false, true, LogLevel::Info},
    {"StaleJobWhoseCheckFailedStarts", 5000, 62'000, Claim::CheckFails, true, true, LogLevel::Warn},
    {"ShortenedPeriodChecksSooner", 200, 250, Claim::HandedBack, false, true, LogLevel::Info},
    {"ShortenedPeriodLeavesFresherJobsUnchecked", 200, 150, Claim::HandedBack, true, false, std::nullopt},
};

class StartCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  ~StartCheckTest() override { set_channel_recheck_after(kChannelRecheckAfter); }

  // Dispatches job j1 (retry count 2) the way a poll round does and takes
  // it off the channel as a runner would.
  DispatchedJob dispatch_and_take() {
    Job job = testing::claimed_job("j1", "emails", "send");
    job.retry_count = 2;
    PollContext ctx = rig_.ctx();
    RoundCounts counts = new_round_counts();
    auto sent = dispatch_claimed_job(ctx, std::move(job), kSchedulerNow, kEpoch, counts, rig_.channel);
    EXPECT_TRUE(sent.has_value() && *sent);
    auto taken = rig_.channel.try_recv();
    EXPECT_TRUE(taken.has_value());
    return std::move(*taken);
  }

  void put_claim(Claim claim) {
    switch (claim) {
      case Claim::Held:
        store_.add_running("j1", "emails", "worker-a", kEpoch, 2);
        break;
      case Claim::HandedBack:  // back to pending with a retry counted
        store_.add_running("j1", "emails", "worker-a", kEpoch, 3);
        store_.claims.erase("j1");
        break;
      case Claim::TakenByAnother:
        store_.add_running("j1", "emails", "worker-b", 99, 3);
        break;
      case Claim::CheckFails:
        store_.add_running("j1", "emails", "worker-a", kEpoch, 2);
        store_.fail_ops.insert("fence:j1");
        break;
    }
  }

  testing::PollRig rig_;
  testing::FakeResultStore store_;
};

TEST_P(StartCheckTest, ChecksTheClaimOfAJobThatWaitedLong) {
  const Case& c = GetParam();
  set_channel_recheck_after(std::chrono::milliseconds(c.recheck_ms));
  const DispatchedJob job = dispatch_and_take();
  // Dispatch stamped it with the scheduler's monotonic clock.
  EXPECT_EQ(job.dispatched_mono_ms, rig_.clock.monotonic_ms());
  put_claim(c.claim);
  rig_.clock.advance(c.waited_ms);
  testing::LogCapture logs;
  const StartCheck check(store_, rig_.state, rig_.clock);

  EXPECT_EQ(check.may_start(job), c.starts);

  EXPECT_EQ(store_.calls(), c.asks_store ? std::vector<std::string>{"fence:j1"} : std::vector<std::string>{});
  const std::vector<LogRecord> records = logs.records();
  if (!c.line) {
    EXPECT_TRUE(records.empty()) << records[0].message;
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, *c.line);
    EXPECT_EQ(records[0].target, "tarvon_core::scheduler::poller");
    EXPECT_NE(records[0].message.find("job j1"), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(std::to_string(c.waited_ms) + " ms"), std::string::npos) << records[0].message;
    // Not a lifecycle line.
    EXPECT_NE(records[0].message.rfind("[tarvon] ", 0), 0u) << records[0].message;
  }
  // A dropped job frees its slot and its lease; a started one keeps both
  // until its outcome.
  EXPECT_EQ(rig_.state.in_flight().per_task("send"), c.starts ? 1u : 0u);
  EXPECT_EQ(rig_.state.leases().lookup("j1").has_value(), c.starts);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StartCheck, AJobNotDispatchedByThisWorkerStartsUnchecked) {
  // An attached executor's job: no stamp, no claim it could check.
  testing::PollRig rig;
  testing::FakeResultStore store;
  const StartCheck check(store, rig.state, rig.clock);
  rig.clock.advance(3'600'000);
  DispatchedJob job{testing::claimed_job("j9"), AttemptIdentity{}, std::nullopt};
  EXPECT_TRUE(check.may_start(job));
  EXPECT_TRUE(store.calls().empty());
}

// Job j1 dispatched the way a poll round does and taken off the channel;
// none when the dispatch or the take failed.
std::optional<DispatchedJob> dispatch_j1(testing::PollRig& rig) {
  PollContext ctx = rig.ctx();
  RoundCounts counts = new_round_counts();
  auto sent = dispatch_claimed_job(ctx, testing::claimed_job("j1"), kSchedulerNow, kEpoch, counts, rig.channel);
  if (!sent || !*sent) return std::nullopt;
  return rig.channel.try_recv();
}

TEST(StartCheck, ACheckCutShortByTheStopLeavesTheJobToTheRunnerWithoutAWarning) {
  // The worker stopped while the check waited on the store: the check's
  // failure is the stop's, not the store's, and the runner, which sees its
  // own stop next, keeps the job unstarted.
  testing::PollRig rig;
  testing::FakeResultStore store;
  std::optional<DispatchedJob> job = dispatch_j1(rig);
  ASSERT_TRUE(job.has_value());
  store.add_running("j1", "default", "worker-a", kEpoch, 0);
  store.fail_ops.insert("fence:j1");
  rig.clock.advance(kChannelRecheckAfter.count());
  auto stop = std::make_shared<CallDeadline>();
  stop->set_at_most(CallDeadline::Clock::now());
  testing::LogCapture logs;
  const StartCheck check(store, rig.state, rig.clock, stop);
  EXPECT_TRUE(check.may_start(*job));
  EXPECT_EQ(store.calls(), std::vector<std::string>{"fence:j1"});
  EXPECT_TRUE(logs.records().empty()) << logs.records()[0].message;
}

TEST(StartCheck, DroppingAJobAtItsCapWakesTheLoop) {
  // A worker at max_in_flight waits for a slot; the dropped job frees one.
  SchedulerConfig config;
  config.max_in_flight = 1;
  testing::PollRig rig(config);
  testing::FakeResultStore store;
  std::optional<DispatchedJob> job = dispatch_j1(rig);
  ASSERT_TRUE(job.has_value());
  rig.clock.advance(kChannelRecheckAfter.count());
  (void)rig.state.wake_signal()->wait_for(std::chrono::milliseconds(0));  // no permit left over
  const StartCheck check(store, rig.state, rig.clock);
  EXPECT_FALSE(check.may_start(*job));
  EXPECT_TRUE(rig.state.in_flight().empty());
  EXPECT_TRUE(rig.state.wake_signal()->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarvon
