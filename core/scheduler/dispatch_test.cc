/*
 * Tests the way of a claimed job into the worker's channel. claim_and_dispatch_job passes the job
 * through the gates and takes its execution claim, dispatch_claimed_job applies the caps and sends
 * it, and shed_job dead-letters a job that is dropped. The fake store lists its writes in order,
 * which shows how far a job got and how it was returned. Scripted random draws make the jittered
 * put-back times exact.
 */
#include "core/scheduler/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/fake_poll_store.h"
#include "core/testing/poll_rig.h"
#include "core/scheduler/shedding.h"
#include "core/testing/test_random.h"
#include "core/testing/log_capture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using testing::kSchedulerNow;
using testing::PollRig;
using testing::rescheduled_at;
using testing::ScriptedRandom;

// The retry count set here comes back as the attempt number in the dispatched identity and in the
// started event.
Job make_job(const std::string& id, const std::string& task = "send", int32_t retry_count = 0) {
  Job j = testing::claimed_job(id, "emails", task);
  j.retry_count = retry_count;
  return j;
}

class DispatchTest : public ::testing::Test {
 protected:
  // Put-backs through this context land at the bottom of their band, such as 500 ms for a cap.
  // Tests that need another draw build their own PollContext with a ScriptedRandom.
  PollContext ctx() { return rig_.ctx(); }

  // The last argument is the channel's capacity: 4 leaves room for the jobs sent here, while the
  // full-channel test builds a rig with 1.
  PollRig rig_{{}, {"emails"}, 4};
  RoundCounts counts_;
};

TEST_F(DispatchTest, SentJobIsInFlightWithItsLeaseAndStartedEvent) {
  auto c = ctx();
  // 77 is the claim's epoch. It must turn up in the job's identity, in the lease (as text) and in
  // the started event, or the outcome would name another claim.
  auto sent = dispatch_claimed_job(c, make_job("j1", "send", 2), kSchedulerNow, 77, counts_, rig_.channel);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  auto got = rig_.channel.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->job.id, "j1");
  // The dispatch's identity travels with the job, for its outcome to name.
  EXPECT_EQ(got->attempt, (AttemptIdentity{"worker-a", 77, 2, lease_text(77)}));
  EXPECT_EQ(rig_.state.in_flight().per_task("send"), 1u);
  EXPECT_EQ(rig_.state.leases().lookup("j1"), lease_text(77));
  ASSERT_EQ(rig_.events.started.size(), 1u);
  EXPECT_EQ(rig_.events.started[0], (StartedEvent{"j1", "emails", "send", 2, 77, std::nullopt}));
  // A dispatch that succeeds writes nothing: taking the execution claim belongs to
  // claim_and_dispatch_job, which was not called here.
  EXPECT_TRUE(rig_.store.writes.empty());

  // The payload goes into the event only when the sink wants it; the event above was compared with
  // none.
  rig_.events.payloads = true;
  ASSERT_TRUE(dispatch_claimed_job(c, make_job("j2"), kSchedulerNow, 78, counts_, rig_.channel).has_value());
  EXPECT_EQ(rig_.events.started[1].payload, std::optional<Bytes>("payload"));
}

TEST_F(DispatchTest, TaskCapPutsTheJobBackInTheCapBand) {
  TaskConfig task;
  task.max_concurrent = 2;
  rig_.state.set_task_config("send", task);
  rig_.store.task_running["send"] = 3;  // two running before, and this one
  // The draw is added to a base of 500 ms, so 0 and 250 put the job back 500 and 750 ms from now.
  for (uint64_t r : {uint64_t{0}, uint64_t{250}}) {
    ScriptedRandom random{r};
    PollContext c{rig_.state, rig_.store, rig_.clock, random, &rig_.events, {}};
    rig_.store.writes.clear();
    RoundCounts counts;
    auto sent = dispatch_claimed_job(c, make_job("j1"), kSchedulerNow, 7, counts, rig_.channel);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_EQ(rig_.store.writes, std::vector<std::string>{"put_back:j1" + rescheduled_at(500 + r)});
    // The store counted 3 with this job among them. Once it is put back, the round's count must
    // fall to 2, or the refused job would go on using up the cap.
    EXPECT_EQ(counts.by_task["send"], 2);  // released
  }
  EXPECT_TRUE(rig_.state.in_flight().empty());
  EXPECT_EQ(rig_.channel.size(), 0u);
  // The two refusals deferred the job by 500 and 750 ms; the earlier time is the one kept.
  EXPECT_EQ(rig_.state.earliest_deferred().take(), kSchedulerNow + 500);
  EXPECT_TRUE(rig_.events.started.empty());
}

TEST_F(DispatchTest, PerWorkerTaskCapRefusesAtTheCap) {
  TaskConfig task;
  task.max_in_flight_per_task = 1;
  rig_.state.set_task_config("send", task);
  // This cap is judged by the worker's own in-flight entries, so one entry registered by hand
  // fills a cap of 1.
  rig_.state.register_in_flight("running", "send", "emails", 0, 1);
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j2"), kSchedulerNow, counts_, rig_.channel);
  ASSERT_TRUE(handled.has_value());
  EXPECT_FALSE(*handled);  // no work for the round
  EXPECT_EQ(rig_.store.writes_of("put_back"), std::vector<std::string>{"put_back:j2" + rescheduled_at(500)});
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
    PollRig rig({}, {"emails"}, 1);
    ScriptedRandom random{50};
    PollContext c{rig.state, rig.store, rig.clock, random, &rig.events, {}};
    // The filler takes the single place in both cases. In the second the channel is thus full and
    // closed at once, and the message must say closed.
    rig.channel.try_send(DispatchedJob{make_job("filler"), {}});
    if (tc.close) rig.channel.close();
    auto sent = dispatch_claimed_job(c, make_job("j9"), kSchedulerNow, 5, counts_, rig.channel);
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_TRUE(logs.contains(tc.message)) << tc.message;
    // 100 ms plus the draw of 50, much sooner than the 500 ms of a cap.
    EXPECT_EQ(rig.store.writes, std::vector<std::string>{"put_back:j9" + rescheduled_at(150)});
    EXPECT_TRUE(rig.state.in_flight().empty());
    EXPECT_FALSE(rig.state.leases().lookup("j9").has_value());
    // The job must not be remembered as finished either, since it never reached a runner and will
    // be claimed again.
    EXPECT_FALSE(rig.state.in_flight().recently_finished("j9", std::nullopt).has_value());
    EXPECT_TRUE(rig.events.started.empty());
  }
}

TEST_F(DispatchTest, FailedCapLookupPutsBackAndFails) {
  rig_.store.fail_ops = {"quota"};
  auto c = ctx();
  auto sent = dispatch_claimed_job(c, make_job("j1"), kSchedulerNow, 7, counts_, rig_.channel);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), CoreError::storage("quota failed"));
  // The lookup's error reaches the caller, yet the job is put back first; otherwise it would stay
  // claimed with no runner to take it.
  EXPECT_EQ(rig_.store.writes, std::vector<std::string>{"put_back:j1" + rescheduled_at(500)});
}

TEST_F(DispatchTest, ClaimHeldByAnotherOwnerLeavesTheJobAlone) {
  rig_.store.held_by_other = {"j1"};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, rig_.channel);
  ASSERT_TRUE(handled.has_value());
  EXPECT_FALSE(*handled);
  // The refused claim is the only write. A put_back here would pull the job away from the owner
  // that holds it.
  EXPECT_EQ(rig_.store.writes, std::vector<std::string>{"claim_execution:j1:worker-a"});
}

TEST_F(DispatchTest, FailedExecutionClaimRollsBackToPending) {
  testing::LogCapture logs;
  rig_.store.fail_ops = {"claim_execution:j1"};
  ScriptedRandom random{125};
  PollContext c{rig_.state, rig_.store, rig_.clock, random, &rig_.events, {}};
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, rig_.channel);
  ASSERT_TRUE(handled.has_value());
  // Once the rollback worked, a failed claim is no error to the caller: the job is simply not
  // handled. It returns after 250 ms plus the draw of 125, hence 375.
  EXPECT_FALSE(*handled);
  EXPECT_EQ(rig_.store.writes,
            (std::vector<std::string>{"claim_execution:j1:worker-a", "put_back:j1" + rescheduled_at(375)}));
  EXPECT_TRUE(logs.contains("claim_execution error for job j1; rolling back to Pending: " +
                            CoreError::storage("claim failed").message()));
}

TEST_F(DispatchTest, AFailedRollbackIsKeptForTheSupervisorToRetry) {
  // Claimed, with no execution claim and not rolled back: nothing would ever run or recover it.
  rig_.store.fail_ops = {"claim_execution:j1", "put_back:j1"};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, rig_.channel);
  // Here the rollback failed as well, so the call gives an error instead of false, and the job is
  // kept together with the fence it was held under.
  ASSERT_FALSE(handled.has_value());
  const std::vector<UnreturnedJob> want = {{"j1", ResultFence{"worker-a", 0, std::nullopt}}};
  EXPECT_EQ(rig_.state.take_unreturned(), want);
  EXPECT_TRUE(rig_.state.take_unreturned().empty());  // handed over once
}

// The gates come before the execution claim, so a deferred job shows a lone put_back, with neither
// a claim_execution nor a clear beside it.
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
    PollRig rig;
    TaskConfig task;
    task.circuit_breaker.enabled = true;
    task.rate_limit = TokenBucketLimit{1, 1};
    rig.state.set_task_config("send", task);
    rig.store.breaker_allows = !tc.breaker_open;
    // The bucket is empty in all four cases. With the breaker open the delay still starts from
    // 5000 ms and not 1000, so the breaker decides before the rate limit.
    rig.store.tokens["send"] = 0;
    ScriptedRandom random{tc.r};
    // No event sink is given: a deferral has to work without one.
    PollContext c{rig.state, rig.store, rig.clock, random, nullptr, {}};
    RoundCounts counts;
    auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts, rig.channel);
    ASSERT_TRUE(handled.has_value()) << tc.name;
    EXPECT_FALSE(*handled) << tc.name;
    EXPECT_EQ(rig.store.writes, std::vector<std::string>{"put_back:j1" + rescheduled_at(tc.delay)}) << tc.name;
    EXPECT_EQ(rig.state.earliest_deferred().take(), kSchedulerNow + tc.delay) << tc.name;
  }
}

TEST_F(DispatchTest, DropShedsTheJobAndCountsAsHandled) {
  testing::LogCapture logs;
  TaskConfig task;
  task.rate_limit = TokenBucketLimit{1, 1};
  // This flag turns the empty bucket from a deferral into a drop to the dead-letter queue.
  task.on_excess_drop = true;
  rig_.state.set_task_config("send", task);
  rig_.store.tokens["send"] = 0;
  Job child = make_job("child");
  // Shedding j1 also cancels the job that depends on it, and the child's event follows the
  // parent's.
  rig_.store.dependents["j1"] = {child};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, rig_.channel);
  ASSERT_TRUE(handled.has_value());
  // Counts as handled, unlike a deferral, because the job was dead-lettered and does not go back
  // to pending.
  EXPECT_TRUE(*handled);
  const std::string reason = "rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop";
  EXPECT_EQ(rig_.store.writes, std::vector<std::string>{"dlq:j1:" + reason + R"(:{"shed":"rate_limit"}:shed)"});
  EXPECT_EQ(rig_.events.log, (std::vector<std::string>{"dead:j1:" + reason, "cancelled:child:dependency failed"}));
  EXPECT_TRUE(logs.contains("rate-limit shed j1 on queue 'emails' (task 'send')"));
}

TEST_F(DispatchTest, FailedGateCheckPutsTheJobBack) {
  QueueConfig queue;
  // The limit gives the gate tokens to take, so that the scripted take_tokens failure is met.
  queue.rate_limit = TokenBucketLimit{1, 1};
  rig_.state.set_queue_config("emails", queue);
  rig_.store.fail_ops = {"take_tokens"};
  auto c = ctx();
  auto handled = claim_and_dispatch_job(c, make_job("j1"), kSchedulerNow, counts_, rig_.channel);
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(rig_.store.writes, std::vector<std::string>{"put_back:j1" + rescheduled_at(500)});
}

TEST_F(DispatchTest, ShedJobWithAClaimClearsItFirstAndGoesOnWhenThatFails) {
  testing::LogCapture logs;
  rig_.store.fail_ops = {"clear:j1"};
  auto c = ctx();
  // The last argument says that the job has an execution claim to clear. Clearing comes before the
  // dead-letter write, and its failure is logged without stopping the shed.
  ASSERT_TRUE(shed_job(c, make_job("j1"), "why", true).has_value());
  EXPECT_EQ(rig_.store.writes, (std::vector<std::string>{"clear:j1", R"(dlq:j1:why:{"shed":"rate_limit"}:shed)"}));
  EXPECT_TRUE(logs.contains("failed to clear execution claim while shedding job j1: "));
  rig_.store.fail_ops = {"dlq:j2"};
  // A failed dead-letter write does fail the call, since the job has then not been moved.
  EXPECT_FALSE(shed_job(c, make_job("j2"), "why", false).has_value());
}

}  // namespace
}  // namespace tarvon
