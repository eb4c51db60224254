#include "core/scheduler/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/backoff.h"
#include "core/base/call_deadline.h"
#include "core/testing/fake_poll_store.h"
#include "core/testing/poll_rig.h"
#include "core/testing/test_random.h"
#include "core/testing/log_capture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using testing::FakePollStore;
using testing::kSchedulerNow;
using testing::PollRig;
using testing::rescheduled_at;
using testing::ScriptedRandom;

ClaimedJobs claimed(std::vector<std::string> ids, std::vector<std::string> expired = {}) {
  ClaimedJobs c;
  for (const auto& id : ids) c.claimed.push_back(testing::claimed_job(id));
  for (const auto& id : expired) c.expired.push_back(testing::claimed_job(id));
  return c;
}

SchedulerConfig batch_of(uint64_t n) {
  SchedulerConfig c;
  c.batch_size = n;
  return c;
}

TEST(PollerTest, SqliteDefaultClaimsOneJobPerRound) {
  PollRig rig;
  rig.store.claims = {claimed({"a"}), claimed({})};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 2u);
  EXPECT_TRUE(rig.store.claim_limits.empty());
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"a"});
  EXPECT_TRUE(rig.store.writes.empty());  // the execution claim came with the claim
  EXPECT_EQ(rig.store.claim_owners, (std::vector<std::string>{"worker-a", "worker-a"}));
  EXPECT_EQ(rig.state.leases().lookup("a"), lease_text(101));
}

TEST(PollerTest, BatchLimits) {
  struct Case {
    const char* name;
    SchedulerConfig config;
    bool redis;
    size_t capacity;
    size_t prefilled;
    size_t in_flight;
    std::vector<uint64_t> want_limits;
  };
  SchedulerConfig capped = batch_of(16);
  capped.max_in_flight = 4;
  const Case cases[] = {
      {"redis default 8", {}, true, 20, 0, 0, {8}},
      {"redis default bounded by free slots", {}, true, 20, 17, 0, {3}},
      {"configured batch on sqlite", batch_of(16), false, 20, 0, 0, {16}},
      {"batch size 1 on redis is single", batch_of(1), true, 20, 0, 0, {}},
      {"max_in_flight 4 with 3 in flight", capped, false, 20, 0, 3, {1}},
      {"full channel claims nothing", batch_of(16), false, 2, 2, 0, {}},
      {"max_in_flight reached claims nothing", capped, false, 20, 0, 4, {}},
  };
  for (const auto& tc : cases) {
    PollRig rig(tc.config);
    DispatchChannel channel(tc.capacity);
    for (size_t i = 0; i < tc.prefilled; ++i) {
      channel.try_send(DispatchedJob{testing::claimed_job("x" + std::to_string(i)), {}});
    }
    for (size_t i = 0; i < tc.in_flight; ++i) rig.state.register_in_flight("f" + std::to_string(i), "t", "q", 0, 1);
    auto c = rig.ctx(tc.redis);
    EXPECT_FALSE(poll_due_jobs(c, channel)) << tc.name;
    EXPECT_EQ(rig.store.claim_limits, tc.want_limits) << tc.name;
  }
}

TEST(PollerTest, SingleRoundClaimsNothingWhenFullOrAtCap) {
  SchedulerConfig capped;
  capped.max_in_flight = 1;
  PollRig rig(capped);
  rig.state.register_in_flight("f", "t", "q", 0, 1);
  auto c = rig.ctx();
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  PollRig full;
  DispatchChannel channel(1);
  channel.try_send(DispatchedJob{testing::claimed_job("x"), {}});
  auto c2 = full.ctx();
  EXPECT_FALSE(poll_due_jobs(c2, channel));
  EXPECT_TRUE(rig.store.single_claims.empty());
  EXPECT_TRUE(full.store.single_claims.empty());
}

TEST(PollerTest, ExpiredJobsAreReportedAndNotDispatched) {
  PollRig rig(batch_of(4));
  rig.store.claims = {claimed({"a"}, {"old1", "old2"})};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.events.log, (std::vector<std::string>{"cancelled:old1:expired before execution",
                                                      "cancelled:old2:expired before execution"}));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"a"});
}

TEST(PollerTest, BatchClaimBringsItsExecutionClaims) {
  PollRig rig(batch_of(4));
  rig.store.claims = {claimed({"a", "b"})};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rig.store.writes.empty());
  EXPECT_EQ(rig.store.claim_owners, std::vector<std::string>{"worker-a"});
  EXPECT_EQ(rig.state.leases().lookup("a"), lease_text(101));
  EXPECT_EQ(rig.state.leases().lookup("b"), lease_text(102));
}

TEST(PollerTest, JobClaimedByAnotherOwnerIsSkippedSilently) {
  PollRig rig(batch_of(4));
  rig.store.claims = {claimed({"a", "b"})};
  rig.store.held_by_other = {"a"};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"b"});
  EXPECT_TRUE(rig.store.writes_of("reschedule").empty());
  EXPECT_TRUE(rig.store.writes_of("clear").empty());
}

// A queue rate limit of two per second with three jobs claimed at once: two
// dispatch, the third is deferred 1000 to 1500 ms with its claim cleared,
// and the round's end turns that time into a wake time.
TEST(PollerTest, QueueRateLimitDefersTheThirdJobOfABatch) {
  PollRig rig(batch_of(4));
  QueueConfig queue;
  queue.rate_limit = TokenBucketLimit{2, 2};
  rig.state.set_queue_config("emails", queue);
  rig.store.claims = {claimed({"a", "b", "c"})};
  rig.random = ScriptedRandom{300};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.store.writes_of("put_back"), std::vector<std::string>{"put_back:c" + rescheduled_at(1300)});
  // The queue is held for one token's refill (500 ms), then c is due.
  EXPECT_EQ(rig.state.wake_times().earliest(), kSchedulerNow + 500);
  EXPECT_EQ(rig.state.wake_times().latest(), kSchedulerNow + 1300);
  EXPECT_FALSE(rig.state.earliest_deferred().take().has_value());  // moved to the wake list
}

TEST(PollerTest, RateLimitDropInABatchClearsTheClaimAndCountsAsWork) {
  PollRig rig(batch_of(4));
  QueueConfig queue;
  queue.rate_limit = TokenBucketLimit{1, 1};
  rig.state.set_queue_config("emails", queue);
  TaskConfig task;
  task.on_excess_drop = true;
  rig.state.set_task_config("send", task);
  rig.store.tokens["queue:emails"] = 0;
  rig.store.claims = {claimed({"a"})};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_TRUE(rig.sent().empty());
  const std::string reason = "rate_limit: queue 'emails' is over its dispatch rate limit, and its on_excess is drop";
  EXPECT_EQ(rig.store.writes, (std::vector<std::string>{"clear:a",
                                                        "dlq:a:" + reason + R"(:{"shed":"rate_limit"}:shed)"}));
}

// A failed gate puts its job back and the round goes on; the failure is a
// WARNING, except once the worker's stop has passed its deadline, which cut
// the call: then it is told at debug level only.
TEST(PollerTest, FailedGateInABatchPutsThatJobBackAndGoesOn) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping);
    testing::LogCapture logs;
    auto stop = std::make_shared<CallDeadline>();
    if (stopping) stop->set_at_most(CallDeadline::Clock::now() - std::chrono::milliseconds(1));
    const ScopedCallDeadline bounded(stop);
    PollRig rig(batch_of(4));
    TaskConfig task;
    task.rate_limit = TokenBucketLimit{5, 1};
    rig.state.set_task_config("send", task);
    rig.store.fail_ops = {"take_tokens"};
    rig.store.claims = {claimed({"a"})};
    auto c = rig.ctx();
    EXPECT_FALSE(poll_due_jobs(c, rig.channel));
    EXPECT_EQ(rig.store.writes, std::vector<std::string>{"put_back:a" + rescheduled_at(500)});
    const std::string text =
        "batch dispatch failed for a claimed job: " + CoreError::storage("bucket failed").message();
    std::vector<LogLevel> levels;
    for (const LogRecord& r : logs.records()) {
      if (r.message.starts_with(text)) levels.push_back(r.level);
    }
    EXPECT_EQ(levels, std::vector<LogLevel>{stopping ? LogLevel::Debug : LogLevel::Warn});
  }
}

// A job a gate refuses holds its task, its queue or the whole namespace:
// the next claims leave it out (the task through the claim's excluded
// tasks, the queue from the queue list, the namespace by claiming nothing)
// until the gate may open, but no longer than the refused job is due again
// (with the random source at 0: 1000 ms for a bucket, 5000 ms for the
// breaker, 500 ms for a cap), and the end of the hold is a wake time. The
// refusing round counts as work, so the loop claims again at once.
TEST(PollerTest, AGateRefusalLeavesItsSubjectOutOfTheClaimsUntilTheGateMayOpen) {
  const std::vector<std::string> both = {"emails", "reports"};
  struct Case {
    const char* name;
    std::function<void(PollRig&)> shut;
    std::vector<std::string> queues;  // of the next claim; empty: no claim
    std::unordered_set<std::string> tasks;
    int64_t hold_ms;
  };
  auto slow_task_bucket = [](PollRig& rig) {
    TaskConfig task;
    task.rate_limit = TokenBucketLimit{1, 1.0 / 60};
    rig.state.set_task_config("send", task);
    rig.store.tokens["send"] = 0;
  };
  const Case cases[] = {
      {"task bucket, one token a minute", slow_task_bucket, both, {"send"}, 1000},
      {"task bucket, a hundred a second",
       [](PollRig& rig) {
         TaskConfig task;
         task.rate_limit = TokenBucketLimit{1, 100};
         rig.state.set_task_config("send", task);
         rig.store.tokens["send"] = 0;
       },
       both, {"send"}, 10},
      {"queue bucket",
       [](PollRig& rig) {
         QueueConfig queue;
         queue.rate_limit = TokenBucketLimit{1, 1.0 / 60};
         rig.state.set_queue_config("emails", queue);
         rig.store.tokens["queue:emails"] = 0;
       },
       {"reports"}, {}, 1000},
      {"breaker open for 30 s",
       [](PollRig& rig) {
         TaskConfig task;
         task.circuit_breaker.enabled = true;
         rig.state.set_task_config("send", task);
         rig.store.breaker_allows = false;
       },
       both, {"send"}, 5000},
      {"breaker half-open in 2 s",
       [](PollRig& rig) {
         TaskConfig task;
         task.circuit_breaker.enabled = true;
         rig.state.set_task_config("send", task);
         rig.store.breaker_allows = false;
         rig.store.breaker_refused_until = kSchedulerNow + 2000;
       },
       both, {"send"}, 2000},
      {"task cap",
       [](PollRig& rig) {
         TaskConfig task;
         task.max_concurrent = 1;
         rig.state.set_task_config("send", task);
         rig.store.task_running["send"] = 2;
       },
       both, {"send"}, 500},
      {"task cap on this worker",
       [](PollRig& rig) {
         TaskConfig task;
         task.max_in_flight_per_task = 1;
         rig.state.set_task_config("send", task);
         rig.state.register_in_flight("running", "send", "emails", 0, 1);
       },
       both, {"send"}, 500},
      {"queue cap",
       [](PollRig& rig) {
         QueueConfig queue;
         queue.max_concurrent = 1;
         rig.state.set_queue_config("emails", queue);
         rig.store.queue_running["emails"] = 2;
       },
       {"reports"}, {}, 500},
      {"namespace cap",
       [](PollRig& rig) {
         rig.store.namespace_max = 1;
         rig.store.namespace_running = 2;
       },
       {}, {}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollRig rig({}, both);
    c.shut(rig);
    rig.store.claims = {claimed({"a"})};
    auto ctx = rig.ctx();
    EXPECT_TRUE(poll_due_jobs(ctx, rig.channel));  // refused, and held: claim again at once
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(rig.store.writes_of("put_back").size(), 1u);
    EXPECT_EQ(rig.state.wake_times().earliest(), kSchedulerNow + c.hold_ms);

    rig.clock.advance(c.hold_ms - 1);
    EXPECT_FALSE(poll_due_jobs(ctx, rig.channel));
    ASSERT_EQ(rig.store.single_claims.size(), c.queues.empty() ? 1u : 2u);
    if (!c.queues.empty()) {
      EXPECT_EQ(rig.store.single_claims[1], c.queues);
      EXPECT_EQ(rig.store.claim_options[1].excluded_tasks, c.tasks);
    }

    rig.clock.advance(1);  // the hold is over
    EXPECT_FALSE(poll_due_jobs(ctx, rig.channel));
    EXPECT_EQ(rig.store.single_claims.back(), both);
    EXPECT_TRUE(rig.store.claim_options.back().excluded_tasks.empty());
    EXPECT_EQ(rig.store.claim_options.back().lifo_queues, rig.state.lifo_queues());
  }
}

// A cap's hold, and a breaker's, end as soon as a job of the held task
// finishes on this worker (a freed slot, a probe's outcome); a bucket's
// does not, nor does a job of another task.
TEST(PollerTest, AJobOfTheHeldTaskFinishingEndsACapOrBreakerHold) {
  struct Case {
    const char* name;
    std::function<void(TaskConfig&, FakePollStore&)> shut;
    const char* finished_task;
    bool still_held;
  };
  const Case cases[] = {
      {"task cap", [](TaskConfig& t, FakePollStore& s) { t.max_concurrent = 1, s.task_running["send"] = 2; }, "send",
       false},
      {"breaker", [](TaskConfig& t, FakePollStore& s) { t.circuit_breaker.enabled = true, s.breaker_allows = false; },
       "send", false},
      {"task cap, another task's job", [](TaskConfig& t, FakePollStore& s) { t.max_concurrent = 1, s.task_running["send"] = 2; },
       "other", true},
      {"task bucket",
       [](TaskConfig& t, FakePollStore& s) { t.rate_limit = TokenBucketLimit{1, 1.0 / 60}, s.tokens["send"] = 0; },
       "send", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollRig rig;
    TaskConfig task;
    c.shut(task, rig.store);
    rig.state.set_task_config("send", task);
    const AttemptIdentity earlier = rig.state.register_in_flight("earlier", c.finished_task, "emails", 0, 1);
    rig.store.claims = {claimed({"a"})};
    auto ctx = rig.ctx();
    EXPECT_TRUE(poll_due_jobs(ctx, rig.channel));
    ASSERT_TRUE(rig.state.finish_in_flight("earlier", earlier));
    EXPECT_FALSE(poll_due_jobs(ctx, rig.channel));
    ASSERT_EQ(rig.store.claim_options.size(), 2u);
    EXPECT_EQ(rig.store.claim_options[1].excluded_tasks.contains("send"), c.still_held);
  }
}

// Jobs found expired are work done, though none was claimed: the loop
// claims again at once instead of backing off.
TEST(PollerTest, ARoundThatOnlyExpiredJobsCountsAsWork) {
  PollRig rig;
  rig.store.claims = {claimed({}, {"old1", "old2"}), claimed({})};
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.events.log, (std::vector<std::string>{"cancelled:old1:expired before execution",
                                                      "cancelled:old2:expired before execution"}));
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_TRUE(rig.sent().empty());
}

// A claim the store undid to break a deadlock with another writer is a
// conflict, not an outage: it is logged as one, the next round waits out a
// short pause, and the success after it ends no outage.
TEST(PollerTest, AClaimUndoneByAConflictIsLoggedAsOneAndStartsNoOutage) {
  testing::LogCapture logs;
  PollRig rig;
  StoreCondition conflict;
  conflict.conflict = true;
  const CoreError deadlock = CoreError::storage("deadlock detected").with_store_condition(conflict);
  rig.store.claims.push_back(std::unexpected(deadlock));
  auto c = rig.ctx();
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.records()[0].message,
            "[tarvon] the store undid a claim that conflicted with another writer (a deadlock or a failed "
            "serialization check); claiming again: " + deadlock.message());
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 1u);  // within the pause: no claim call
  rig.clock.advance(kOutageMaxPause.count());
  rig.store.claims = {claimed({})};
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 2u);
  EXPECT_EQ(logs.records().size(), 1u);  // no outage ended
}

// A claim that fails for a passing reason starts an outage: one WARNING,
// rounds within the pause that follows do not reach the store, and the
// first round that succeeds logs the end.
TEST(PollerTest, AFailedClaimStartsAnOutageThatRoundsWaitOutAndASuccessEnds) {
  testing::LogCapture logs;
  PollRig rig;
  rig.store.claims.push_back(std::unexpected(CoreError::storage("database is locked")));
  auto c = rig.ctx();
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "tarvon_core::scheduler");
  EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.records()[0].message, "[tarvon] the store is unavailable; retrying with backoff while the worker "
                                       "runs: " + CoreError::storage("database is locked").message());
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 1u);  // within the pause: no claim call
  rig.clock.advance(kOutageMaxPause.count());
  rig.store.claims = {claimed({})};
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 2u);
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[1].level, LogLevel::Info);
  EXPECT_EQ(logs.records()[1].message, "[tarvon] the store answers again after an outage of " +
                                          std::to_string(kOutageMaxPause.count() / 1000) + " s");
}

// A round that fails once the worker's own stop has come (its call
// deadline's shared instant passed: the stop cut the claim) tells no
// outage: nothing is logged, and the next round is not held back.
TEST(PollerTest, AClaimTheStopCutStartsNoOutage) {
  testing::LogCapture logs;
  PollRig rig;
  rig.store.claims = {std::unexpected(CoreError::storage("database is locked")), claimed({})};
  auto c = rig.ctx();
  auto stop = std::make_shared<CallDeadline>();
  stop->set_at_most(std::chrono::steady_clock::now());
  {
    const ScopedCallDeadline stopped(stop);
    EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  }
  EXPECT_TRUE(logs.records().empty());
  // Nor does it move the backoff: the store was busy, not away.
  EXPECT_TRUE(rig.state.store_health().may_try(rig.clock.monotonic_ms()));
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 2u);
  EXPECT_TRUE(logs.records().empty());
}

// An error the store will keep giving is logged at every round.
TEST(PollerTest, ALastingClaimErrorIsLoggedAsAnError) {
  testing::LogCapture logs;
  PollRig rig;
  const CoreError missing = CoreError::storage("no such table: jobs").with_store_condition({.lasting = true});
  rig.store.claims.push_back(std::unexpected(missing));
  auto c = rig.ctx();
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::Error);
  EXPECT_EQ(logs.records()[0].message, "scheduler error: " + missing.message());
}

TEST(PollerTest, PausedQueuesAreReadBeforeTheFirstClaimThenEverySecond) {
  PollRig rig({}, {"emails", "reports"});
  rig.store.paused = {"emails"};
  auto c = rig.ctx();
  poll_due_jobs(c, rig.channel);
  EXPECT_EQ(rig.store.paused_listings, 1);
  rig.store.paused = {"reports"};
  rig.clock.advance(1000);  // exactly 1 s: not yet
  poll_due_jobs(c, rig.channel);
  EXPECT_EQ(rig.store.paused_listings, 1);
  rig.clock.advance(1);
  poll_due_jobs(c, rig.channel);
  EXPECT_EQ(rig.store.paused_listings, 2);
  ASSERT_EQ(rig.store.single_claims.size(), 3u);
  EXPECT_EQ(rig.store.single_claims[0], std::vector<std::string>{"reports"});
  EXPECT_EQ(rig.store.single_claims[1], std::vector<std::string>{"reports"});
  EXPECT_EQ(rig.store.single_claims[2], std::vector<std::string>{"emails"});
  rig.store.paused = {"emails", "reports"};
  rig.clock.advance(1001);
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.single_claims.size(), 3u);  // nothing active: no claim call
}

TEST(PollerTest, NothingIsClaimedUntilThePausedQueuesCouldBeRead) {
  PollRig rig({}, {"emails"});
  rig.store.fail_paused_listing = true;
  auto c = rig.ctx();
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_TRUE(rig.store.single_claims.empty());
  // A later listing that fails keeps the pauses last read.
  rig.store.fail_paused_listing = false;
  rig.store.paused = {"emails"};
  poll_due_jobs(c, rig.channel);
  rig.store.fail_paused_listing = true;
  rig.clock.advance(1001);
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_TRUE(rig.store.single_claims.empty());
  EXPECT_EQ(rig.store.paused_listings, 3);
}

TEST(PollerTest, CodelShedsInTheRoundAndSingleRoundReportsNoWork) {
  PollRig rig;
  rig.state.codel().configure("emails", 100, 1000);
  Job waited = testing::claimed_job("a");
  waited.scheduled_at = kSchedulerNow - 150;
  ClaimedJobs first;
  first.claimed.push_back(waited);
  rig.store.claims.push_back(first);  // starts the watch, dispatched
  rig.store.claims.push_back(first);  // one interval later: shed
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));
  rig.clock.advance(1000);
  rig.store.claims.front()->claimed[0].scheduled_at = kSchedulerNow + 1000 - 150;
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.writes_of("dlq"), std::vector<std::string>{
                                            R"(dlq:a:codel: sojourn 150ms exceeded target 100ms under sustained overload:{"codel":true}:shed)"});
  EXPECT_EQ(rig.events.log,
            std::vector<std::string>{"dead:a:codel: sojourn 150ms exceeded target 100ms under sustained overload"});
}

TEST(PollerTest, FailedCodelShedPutsTheUnshedJobsBack) {
  PollRig rig(batch_of(4));
  rig.state.codel().configure("emails", 100, 1000);
  ClaimedJobs watch;
  watch.claimed.push_back(testing::claimed_job("w"));
  watch.claimed[0].scheduled_at = kSchedulerNow - 150;
  rig.store.claims.push_back(watch);
  auto c = rig.ctx();
  EXPECT_TRUE(poll_due_jobs(c, rig.channel));  // starts the watch
  rig.clock.advance(1000);
  ClaimedJobs overloaded = claimed({"a", "b"});
  for (auto& j : overloaded.claimed) j.scheduled_at = kSchedulerNow;  // waited 1000 ms
  rig.store.claims.push_back(overloaded);
  rig.store.fail_ops = {"dlq:a"};
  rig.store.writes.clear();
  EXPECT_FALSE(poll_due_jobs(c, rig.channel));
  EXPECT_EQ(rig.store.writes_of("put_back"), (std::vector<std::string>{"put_back:a" + rescheduled_at(1000 + 500),
                                                                       "put_back:b" + rescheduled_at(1000 + 500)}));
  EXPECT_EQ(rig.state.wake_times().earliest(), kSchedulerNow + 1500);
}

}  // namespace
}  // namespace tarvon
