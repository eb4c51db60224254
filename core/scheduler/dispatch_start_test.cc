#include "core/scheduler/dispatch_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
// start it, and how often the check fails before the store answers.
enum class Claim { Held, HandedBack, TakenByAnother, FailsTwiceThenHeld, FailsTwiceThenHandedBack };

struct Case {
  const char* name;
  int64_t recheck_ms;  // the knob
  int64_t waited_ms;   // from dispatch to the start
  Claim claim;
  StartVerdict verdict;
  size_t store_calls;
  std::vector<LogLevel> lines;  // the lines logged, in order
};

const Case kCases[] = {
    {"FreshJobStartsWithNoStoreCall", 5000, 4999, Claim::HandedBack, StartVerdict::Start, 0, {}},
    {"StaleJobWithItsClaimHeldStarts", 5000, 5000, Claim::Held, StartVerdict::Start, 1, {}},
    {"StaleJobHandedBackIsDropped", 5000, 62'000, Claim::HandedBack, StartVerdict::Drop, 1, {LogLevel::Info}},
    {"StaleJobClaimedByAnotherIsDropped", 5000, 62'000, Claim::TakenByAnother, StartVerdict::Drop, 1,
     {LogLevel::Info}},
    {"StaleJobWaitsOutFailedChecksAndStartsOnceConfirmed", 5000, 62'000, Claim::FailsTwiceThenHeld,
     StartVerdict::Start, 3, {LogLevel::Warn, LogLevel::Info}},
    {"StaleJobWaitsOutFailedChecksAndIsDroppedOnceLost", 5000, 62'000, Claim::FailsTwiceThenHandedBack,
     StartVerdict::Drop, 3, {LogLevel::Warn, LogLevel::Info}},
    {"ShortenedPeriodChecksSooner", 200, 250, Claim::HandedBack, StartVerdict::Drop, 1, {LogLevel::Info}},
    {"ShortenedPeriodLeavesFresherJobsUnchecked", 200, 150, Claim::HandedBack, StartVerdict::Start, 0, {}},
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
      case Claim::FailsTwiceThenHeld:
        store_.add_running("j1", "emails", "worker-a", kEpoch, 2);
        store_.fail_times["fence:j1"] = 2;
        break;
      case Claim::FailsTwiceThenHandedBack:
        store_.add_running("j1", "emails", "worker-b", 99, 3);
        store_.fail_times["fence:j1"] = 2;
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

  EXPECT_EQ(check.may_start(job), c.verdict);

  EXPECT_EQ(store_.calls(), std::vector<std::string>(c.store_calls, "fence:j1"));
  const std::vector<LogRecord> records = logs.records();
  ASSERT_EQ(records.size(), c.lines.size()) << (records.empty() ? "" : records[0].message);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, c.lines[i]);
    EXPECT_EQ(records[i].target, "tarvon_core::scheduler::poller");
    EXPECT_NE(records[i].message.find("job j1"), std::string::npos) << records[i].message;
    // Not a lifecycle line.
    EXPECT_NE(records[i].message.rfind("[tarvon] ", 0), 0u) << records[i].message;
  }
  // The first line says how long the job waited.
  if (!records.empty()) {
    EXPECT_NE(records[0].message.find(std::to_string(c.waited_ms) + " ms"), std::string::npos) << records[0].message;
  }
  // A dropped job frees its slot and its lease; a started one keeps both
  // until its outcome.
  const bool starts = c.verdict == StartVerdict::Start;
  EXPECT_EQ(rig_.state.in_flight().per_task("send"), starts ? 1u : 0u);
  EXPECT_EQ(rig_.state.leases().lookup("j1").has_value(), starts);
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
  EXPECT_EQ(check.may_start(job), StartVerdict::Start);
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
  // failure is the stop's, not the store's, and the runner keeps the job
  // unstarted.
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
  EXPECT_EQ(check.may_start(*job), StartVerdict::Keep);
  EXPECT_EQ(store.calls(), std::vector<std::string>{"fence:j1"});
  EXPECT_TRUE(logs.records().empty()) << logs.records()[0].message;
}

TEST(StartCheck, AStopWhileTheStoreCannotBeReachedEndsTheWaitAndKeepsTheJob) {
  // The job waits through failed checks; the stop ends the wait: it goes
  // back with the other unstarted jobs, neither started nor dropped.
  testing::PollRig rig;
  testing::FakeResultStore store;
  std::optional<DispatchedJob> job = dispatch_j1(rig);
  ASSERT_TRUE(job.has_value());
  store.add_running("j1", "default", "worker-a", kEpoch, 0);
  store.fail_ops.insert("fence:j1");
  rig.clock.advance(kChannelRecheckAfter.count());
  auto stop = std::make_shared<CallDeadline>();
  testing::LogCapture logs;
  const StartCheck check(store, rig.state, rig.clock, stop);
  std::thread stopper([&] {
    // Once the check has failed at least twice.
    while (logs.records().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop->set_at_most(CallDeadline::Clock::now());
  });
  EXPECT_EQ(check.may_start(*job), StartVerdict::Keep);
  stopper.join();
  EXPECT_GE(store.calls().size(), 2u);
  const std::vector<LogRecord> records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_NE(records[0].message.find("fence unavailable"), std::string::npos) << records[0].message;
  EXPECT_EQ(rig.state.in_flight().per_task("send"), 1u);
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
  EXPECT_EQ(check.may_start(*job), StartVerdict::Drop);
  EXPECT_TRUE(rig.state.in_flight().empty());
  EXPECT_TRUE(rig.state.wake_signal()->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarvon
