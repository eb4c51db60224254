/*
 * Tests the gate decisions with a fake probe that keeps token buckets in memory and logs each
 * call. The tests build configurations, call check_dispatch_limits one or more times on the same
 * probe, and compare whole decisions, including the delay, the drop reason and the hold. The
 * fake's buckets have no clock and never refill, so tokens taken by one call are gone for the
 * next, and a refill rate shows only in the end of a hold.
 */
#include "core/scheduler/dispatch_limits.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tarvon {
namespace {

// A fixed instant, because the ends of holds are compared exactly.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kBreakerHalfOpenAt = kNow + 30'000;

// Token buckets that start with a given number of tokens; a breaker that
// admits or refuses (until kBreakerHalfOpenAt); any call can be made to
// fail.
class FakeProbe : public LimitProbe {
 public:
  Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) override {
    // Logged before the failure check, so the log includes the call that failed.
    calls.push_back("take:" + key);
    if (fail_key == key) return fail(CoreError::storage("bucket broken"));
    auto it = tokens.find(key);
    // The reference points into the map, so the subtraction below changes the stored level. A key
    // the test has put into tokens beforehand keeps its number instead of starting full.
    double& have = it == tokens.end() ? tokens[key] = limit.max_tokens : it->second;  // a new bucket is full
    // A refusal takes nothing: the level stays as it was, and later calls are refused as well.
    if (have < cost) return false;
    have -= cost;
    return true;
  }
  Result<BreakerAdmission> admit_through_breaker(const std::string& task_name) override {
    calls.push_back("breaker:" + task_name);
    if (breaker_fails) return fail(CoreError::storage("breaker broken"));
    return BreakerAdmission{breaker_allows, breaker_allows ? 0 : kBreakerHalfOpenAt};
  }
  std::map<std::string, double> tokens;
  std::vector<std::string> calls;
  // Compared with the whole bucket key, so "send" fails the task's bucket while "queue:emails"
  // still works.
  std::string fail_key;
  bool breaker_allows = true;
  bool breaker_fails = false;
};

Job job(const std::string& queue = "emails", const std::string& task = "send") {
  Job j;
  j.id = "j1";
  j.queue = queue;
  j.task_name = task;
  return j;
}

TEST(DispatchLimitsTest, ReasonsAndExcessActions) {
  EXPECT_EQ(rate_limit_drop_reason("queue 'emails'"),
            "rate_limit: queue 'emails' is over its dispatch rate limit, and its on_excess is drop");
  EXPECT_EQ(rate_limit_excess_action(true, "task 'send'"),
            DispatchDecision::drop("rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop"));
  // No hold is expected: this function is not given the limit, so it cannot tell the refill time.
  // check_dispatch_limits adds the hold afterwards.
  EXPECT_EQ(rate_limit_excess_action(false, "task 'send'"), DispatchDecision::defer(1000));
}

// Without a limit that is switched on nothing is asked of the store: no
// configuration at all, or a disabled breaker (even one that would refuse).
TEST(DispatchLimitsTest, NoActiveLimitDispatchesWithoutStoreCalls) {
  TaskConfig disabled_breaker;
  disabled_breaker.circuit_breaker.enabled = false;
  struct Case {
    const char* name;
    const TaskConfig* task;
    bool breaker_allows;
  };
  const Case cases[] = {
      {"no configuration", nullptr, true},
      {"disabled breaker is not asked", &disabled_breaker, false},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    // In the second case the breaker would refuse if asked, so a dispatch shows that the enabled
    // flag is looked at first.
    probe.breaker_allows = c.breaker_allows;
    auto d = check_dispatch_limits(job(), c.task, nullptr, probe, kNow);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(*d, DispatchDecision::dispatch()) << c.name;
    EXPECT_TRUE(probe.calls.empty()) << c.name;
  }
}

// A queue limit of two per second with three jobs claimed at once: two
// dispatch, the third is deferred, holding the queue for one token's refill
// (or dropped when the task says drop).
TEST(DispatchLimitsTest, QueueRateLimitDefersOrDropsByTheTasksOnExcess) {
  QueueConfig queue;
  // Two tokens, refilled at two per second: one token takes 1000 / 2 = 500 ms, which is where the
  // hold below ends.
  queue.rate_limit = TokenBucketLimit{2, 2};
  TaskConfig drop_task;
  drop_task.on_excess_drop = true;
  TaskConfig defer_task;
  struct Case {
    const char* name;
    const TaskConfig* task;
    DispatchDecision third;
  };
  // The hold ends before the refused job is due again, 500 ms against a delay of 1000 ms, so other
  // jobs of the queue need not wait as long as this one.
  const GateHold queue_held{HeldSubject::Queue, "emails", kNow + 500, false};
  const Case cases[] = {
      {"no task config defers", nullptr, DispatchDecision::defer(1000, queue_held)},
      {"defer task defers", &defer_task, DispatchDecision::defer(1000, queue_held)},
      {"drop task drops", &drop_task,
       DispatchDecision::drop("rate_limit: queue 'emails' is over its dispatch rate limit, and its on_excess is drop")},
  };
  for (const auto& c : cases) {
    // A new probe for each case, so that each starts with a full bucket.
    FakeProbe probe;
    for (int i = 0; i < 2; ++i) {
      auto d = check_dispatch_limits(job(), c.task, &queue, probe, kNow);
      ASSERT_TRUE(d.has_value()) << c.name;
      EXPECT_EQ(*d, DispatchDecision::dispatch()) << c.name;
    }
    // The two calls above took the level from 2 to 0, and 0 is less than the cost of 1.
    auto d = check_dispatch_limits(job(), c.task, &queue, probe, kNow);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(*d, c.third) << c.name;
    EXPECT_EQ(probe.calls.back(), "take:queue:emails") << c.name;
  }
}

// The breaker holds the task until its cooldown ends, or a job of it
// finishes.
TEST(DispatchLimitsTest, OpenBreakerDefersFiveSecondsBeforeTheTaskBucket) {
  TaskConfig task;
  task.circuit_breaker.enabled = true;
  // This bucket would let the job through, so the refusal can come only from the breaker.
  task.rate_limit = TokenBucketLimit{1, 1};
  FakeProbe probe;
  probe.breaker_allows = false;
  auto d = check_dispatch_limits(job(), &task, nullptr, probe, kNow);
  ASSERT_TRUE(d.has_value());
  // The two times are independent: the job is due again after 5 s, while the hold lasts until the
  // instant the breaker gave, 30 s from now. The final true marks a hold that a finished job of
  // the task may end early.
  EXPECT_EQ(*d, DispatchDecision::defer(5000, GateHold{HeldSubject::Task, "send", kBreakerHalfOpenAt, true}));
  EXPECT_EQ(probe.calls, std::vector<std::string>{"breaker:send"});  // no task token spent
}

TEST(DispatchLimitsTest, TaskRateLimitUsesTheBareTaskNameAsKey) {
  TaskConfig task;
  // One token at half a token per second, so a refill takes 1000 / 0.5 = 2000 ms.
  task.rate_limit = TokenBucketLimit{1, 0.5};
  task.on_excess_drop = true;
  FakeProbe probe;
  ASSERT_EQ(*check_dispatch_limits(job(), &task, nullptr, probe, kNow), DispatchDecision::dispatch());
  EXPECT_EQ(*check_dispatch_limits(job(), &task, nullptr, probe, kNow),
            DispatchDecision::drop("rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop"));
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"take:send", "take:send"}));
  // The probe is kept, so the bucket is still empty and the same refusal now becomes a deferral.
  task.on_excess_drop = false;
  EXPECT_EQ(*check_dispatch_limits(job(), &task, nullptr, probe, kNow),
            DispatchDecision::defer(1000, GateHold{HeldSubject::Task, "send", kNow + 2000, false}));
}

TEST(DispatchLimitsTest, QueueTokenIsSpentEvenWhenALaterGateRefuses) {
  QueueConfig queue;
  queue.rate_limit = TokenBucketLimit{5, 1};
  TaskConfig task;
  task.circuit_breaker.enabled = true;
  // Without a refill the level checked below is simply 5 - 1 = 4; a token handed back after the
  // refusal would show as 5.
  FakeProbe probe;
  probe.breaker_allows = false;
  EXPECT_EQ(*check_dispatch_limits(job(), &task, &queue, probe, kNow),
            DispatchDecision::defer(5000, GateHold{HeldSubject::Task, "send", kBreakerHalfOpenAt, true}));
  EXPECT_EQ(probe.tokens["queue:emails"], 4);
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"take:queue:emails", "breaker:send"}));
}

// One token's refill, rounded up to whole ms; a bucket that never refills
// holds its subject for good (the hold's maker bounds it).
TEST(DispatchLimitsTest, TokenRefillTimes) {
  struct Case {
    double rate;
    int64_t ms;
  };
  constexpr int64_t kNeverRefills = std::numeric_limits<int64_t>::max();
  // 5000 per second is 0.2 ms a token, raised to 1. The rate 1e-300 is above zero, but its
  // quotient of about 1e303 does not fit an int64_t, so it counts as never refilling.
  const Case cases[] = {{2, 500},       {1.0 / 60, 60000},    {3, 334},
                        {5000, 1},      {0, kNeverRefills},   {-1, kNeverRefills},
                        {1e-300, kNeverRefills}, {std::numeric_limits<double>::quiet_NaN(), kNeverRefills}};
  // The bucket size of 1 plays no part in the result; only the rate does.
  for (const Case& c : cases) EXPECT_EQ(token_refill_ms(TokenBucketLimit{1, c.rate}), c.ms) << c.rate;
}

TEST(DispatchLimitsTest, StoreFailuresAreReturned) {
  // All three gates are switched on, so each block below can make a different one fail while those
  // before it let the job through.
  QueueConfig queue;
  queue.rate_limit = TokenBucketLimit{5, 1};
  TaskConfig task;
  task.circuit_breaker.enabled = true;
  task.rate_limit = TokenBucketLimit{5, 1};
  {
    FakeProbe probe;
    probe.fail_key = "queue:emails";
    auto d = check_dispatch_limits(job(), &task, &queue, probe, kNow);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), CoreError::storage("bucket broken"));
    // The failed queue bucket ends the check, so neither the breaker nor the task's bucket is
    // asked.
    EXPECT_EQ(probe.calls.size(), 1u);
  }
  {
    FakeProbe probe;
    // The queue's bucket is full and gives its token, so the check gets as far as the breaker.
    probe.breaker_fails = true;
    auto d = check_dispatch_limits(job(), &task, &queue, probe, kNow);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), CoreError::storage("breaker broken"));
  }
  {
    FakeProbe probe;
    // Reached only after the queue's bucket and the breaker have both admitted the job. The error
    // has the same text as in the first block, but comes from the last gate.
    probe.fail_key = "send";
    auto d = check_dispatch_limits(job(), &task, &queue, probe, kNow);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), CoreError::storage("bucket broken"));
  }
}

}  // namespace
}  // namespace tarvon
