#include "core/scheduler/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/fake_poll_store.h"
#include "core/scheduler/shedding.h"
#include "core/testing/test_random.h"
#include "core/testing/log_capture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using testing::FakePollStore;
using testing::FakeSchedulerEvents;
using testing::kSchedulerNow;
using testing::rescheduled_at;
using testing::ScriptedRandom;

Job make_job(const std::string& id, const std::string& task = "send", int32_t retry_count = 0) {
  Job j = testing::claimed_job(id, "emails", task);
  j.retry_count = retry_count;
  return j;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : state_({"emails"}, SchedulerConfig{}, std::nullopt, "worker-a", 0) {}

  PollContext ctx(bool events = true) {
    return PollContext{state_, store_, clock_, random_, events ? &events_ : nullptr, {}};
  }

  SchedulerState state_;
  FakePollStore store_;
  FakeSchedulerEvents events_;
  ManualClock clock_{kSchedulerNow, 0};
  ScriptedRandom random_{0};
  DispatchChannel channel_{4};
  RoundCounts counts_;
};

TEST_F(DispatchTest, SentJobIsInFlightWithItsLeaseAndStartedEvent) {
  auto c = ctx();
  auto sent = dispatch_claimed_job(c, make_job("j1", "send", 2), kSchedulerNow, 77, counts_, channel_);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(channel_.try_recv()->id, "j1");
  EXPECT_EQ(state_.in_flight().per_task("send"), 1u);
  EXPECT_EQ(state_.leases().lookup("j1"), lease_text(77));
  ASSERT_EQ(events_.started.size(), 1u);
  EXPECT_EQ(events_.started[0], (StartedEvent{"j1", "emails", "send", 2, 77, std::nullopt}));
  EXPECT_TRUE(store_.writes.empty());

  events_.payloads = true;
  ASSERT_TRUE(dispatch_claimed_job(c, make_job("j2"), kSchedulerNow, 78, counts_, channel_).has_value());
  EXPECT_EQ(events_.started[1].payload, std::optional<Bytes>("payload"));
}

TEST_F(DispatchTest, TaskCapPutsTheJobBackInTheCapBand) {
  TaskConfig task;
  task.max_concurrent = 2;
  state_.set_task_config("send", task);
  store_.task_running["send"] = 3;  // two running before, and this one
  for (uint64_t r : {uint64_t{0}, uint64_t{250}}) {
    ScriptedRandom random{r};
    PollContext c{state_, store_, clock_, random, &events_, {}};
    store_.writes.clear();
    RoundCounts counts;
    auto sent = dispatch_claimed_job(c, make_job("j1"), kSchedulerNow, 7, counts, channel_);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_EQ(store_.writes, (std::vector<std::string>{"clear:j1", "reschedule:j1" + rescheduled_at(500 + r)}));
    EXPECT_EQ(counts.by_task["send"], 2);  // released
  }
  EXPECT_TRUE(state_.in_flight().empty());
  EXPECT_EQ(channel_.size(), 0u);
  EXPECT_EQ(state_.earliest_deferred().take(), kSchedulerNow + 500);
  EXPECT_TRUE(events_.started.empty());
}

TEST_F(DispatchTest, PerWorkerTaskCapRefusesAtTheCap) {
  TaskConfig task;
  task.max_in_flight_per_task = 1;
  state_.set_task_config("send", task);
  state_.register_in_flight("running", "send", "emails", 0, 1);
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j2"), kSchedulerNow, counts_, channel_);
  ASSERT_TRUE(handled.has_value());
  EXPECT_FALSE(*handled);  // no work for the round
  EXPECT_EQ(store_.writes_of("reschedule"), std::vector<std::string>{"reschedule:j2" + rescheduled_at(500)});
  EXPECT_EQ(store_.writes_of("clear"), std::vector<std::string>{"clear:j2"});
}

TEST_F(DispatchTest, FullOrClosedChannelPutsBackShortAndForgetsTheJob) {
  struct Case {
    bool close;
    const char* message;
  };
  const Case cases[] = {
      {false, "worker channel full; rescheduling job j9 (worker pool is behind)"},
      {true, "worker channel closed; rescheduling job j9 (worker pool shutting down)"},
  };
  for (const auto& tc : cases) {
    testing::LogCapture logs;
    SchedulerState state({"emails"}, SchedulerConfig{}, std::nullopt, "worker-a", 0);
    FakePollStore store;
    FakeSchedulerEvents events;
    ScriptedRandom random{50};
    PollContext c{state, store, clock_, random, &events, {}};
    DispatchChannel channel(1);
    Job filler = make_job("filler");
    channel.try_send(std::move(filler));
    if (tc.close) channel.close();
    auto sent = dispatch_claimed_job(c, make_job("j9"), kSchedulerNow, 5, counts_, channel);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(logs.contains(tc.message)) << tc.message;
    EXPECT_EQ(store.writes, (std::vector<std::string>{"clear:j9", "reschedule:j9" + rescheduled_at(150)}));
    EXPECT_TRUE(state.in_flight().empty());
    EXPECT_FALSE(state.leases().lookup("j9").has_value());
    EXPECT_FALSE(state.in_flight().recently_finished("j9").has_value());
    EXPECT_TRUE(events.started.empty());
  }
}

TEST_F(DispatchTest, FailedCapLookupPutsBackAndFails) {
  store_.fail_ops = {"quota"};
  auto c = ctx();
  auto sent = dispatch_claimed_job(c, make_job("j1"), kSchedulerNow, 7, counts_, channel_);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), CoreError::storage("quota failed"));
  EXPECT_EQ(store_.writes, (std::vector<std::string>{"clear:j1", "reschedule:j1" + rescheduled_at(500)}));
}

TEST_F(DispatchTest, ClaimHeldByAnotherOwnerLeavesTheJobAlone) {
  store_.held_by_other = {"j1"};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, channel_);
  ASSERT_TRUE(handled.has_value());
  EXPECT_FALSE(*handled);
  EXPECT_EQ(store_.writes, std::vector<std::string>{"claim_execution:j1:worker-a"});
}

TEST_F(DispatchTest, FailedExecutionClaimRollsBackToPending) {
  testing::LogCapture logs;
  store_.fail_ops = {"claim_execution:j1"};
  ScriptedRandom random{125};
  PollContext c{state_, store_, clock_, random, &events_, {}};
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, channel_);
  ASSERT_TRUE(handled.has_value());
  EXPECT_FALSE(*handled);
  EXPECT_EQ(store_.writes, (std::vector<std::string>{"claim_execution:j1:worker-a", "clear:j1",
                                                     "reschedule:j1" + rescheduled_at(375)}));
  EXPECT_TRUE(logs.contains("claim_execution error for job j1; rolling back to Pending: " +
                            CoreError::storage("claim failed").message()));
}

TEST_F(DispatchTest, AFailedRollbackIsKeptForTheSupervisorToRetry) {
  // Claimed, with no execution claim and not rolled back: nothing would ever run or recover it.
  store_.fail_ops = {"claim_execution:j1", "reschedule:j1"};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, channel_);
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(state_.take_unreturned(), std::vector<std::string>{"j1"});
  EXPECT_TRUE(state_.take_unreturned().empty());  // handed over once
}

TEST_F(DispatchTest, DeferralsAreJitteredAndNeedNoClaimClearing) {
  struct Case {
    const char* name;
    bool breaker_open;
    uint64_t r;
    int64_t delay;
  };
  const Case cases[] = {
      {"rate limit low", false, 0, 1000},
      {"rate limit high", false, 500, 1500},
      {"breaker low", true, 0, 5000},
      {"breaker high", true, 2500, 7500},
  };
  for (const auto& tc : cases) {
    SchedulerState state({"emails"}, SchedulerConfig{}, std::nullopt, "worker-a", 0);
    TaskConfig task;
    task.circuit_breaker.enabled = true;
    task.rate_limit = TokenBucketLimit{1, 1};
    state.set_task_config("send", task);
    FakePollStore store;
    store.breaker_allows = !tc.breaker_open;
    store.tokens["send"] = 0;
    ScriptedRandom random{tc.r};
    PollContext c{state, store, clock_, random, nullptr, {}};
    RoundCounts counts;
    auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts, channel_);
    ASSERT_TRUE(handled.has_value()) << tc.name;
    EXPECT_FALSE(*handled) << tc.name;
    EXPECT_EQ(store.writes, std::vector<std::string>{"reschedule:j1" + rescheduled_at(tc.delay)}) << tc.name;
    EXPECT_EQ(state.earliest_deferred().take(), kSchedulerNow + tc.delay) << tc.name;
  }
}

TEST_F(DispatchTest, DropShedsTheJobAndCountsAsHandled) {
  testing::LogCapture logs;
  TaskConfig task;
  task.rate_limit = TokenBucketLimit{1, 1};
  task.on_excess_drop = true;
  state_.set_task_config("send", task);
  store_.tokens["send"] = 0;
  Job child = make_job("child");
  store_.dependents["j1"] = {child};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, channel_);
  ASSERT_TRUE(handled.has_value());
  EXPECT_TRUE(*handled);
  const std::string reason = "rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop";
  EXPECT_EQ(store_.writes, std::vector<std::string>{"dlq:j1:" + reason + R"(:{"shed":"rate_limit"}:shed)"});
  EXPECT_EQ(events_.log, (std::vector<std::string>{"dead:j1:" + reason, "cancelled:child:dependency failed"}));
  EXPECT_TRUE(logs.contains("rate-limit shed j1 on queue 'emails' (task 'send')"));
}

TEST_F(DispatchTest, FailedGateCheckPutsTheJobBack) {
  QueueConfig queue;
  queue.rate_limit = TokenBucketLimit{1, 1};
  state_.set_queue_config("emails", queue);
  store_.fail_ops = {"take_tokens"};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, channel_);
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(store_.writes, std::vector<std::string>{"reschedule:j1" + rescheduled_at(500)});
}

TEST_F(DispatchTest, ShedJobWithAClaimClearsItFirstAndGoesOnWhenThatFails) {
  testing::LogCapture logs;
  store_.fail_ops = {"clear:j1"};
  auto c = ctx();
  ASSERT_TRUE(shed_job(c, make_job("j1"), "why", true).has_value());
  EXPECT_EQ(store_.writes, (std::vector<std::string>{"clear:j1", R"(dlq:j1:why:{"shed":"rate_limit"}:shed)"}));
  EXPECT_TRUE(logs.contains("failed to clear execution claim while shedding job j1: "));
  store_.fail_ops = {"dlq:j2"};
  EXPECT_FALSE(shed_job(c, make_job("j2"), "why", false).has_value());
}

}  // namespace
}  // namespace tarvon
