/*
 * Pins the decisions made after a job fails: when the next run is due, whether it happens at all,
 * which bucket key it asks, and what the bucket's answer turns into. Two tables drive
 * compute_retry_at and route_failure row by row, with scripted random draws that make the jittered
 * times exact. The verdict test also captures the log, since the records are part of the expected
 * result.
 */
#include "core/scheduler/retry_schedule.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/testing/test_random.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing::ScriptedRandom;

constexpr int64_t kScheduleNow = 1'700'000'000'000;
constexpr uint64_t kScheduleU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

RetryPolicy with_delays(std::vector<int64_t> delays) {
  RetryPolicy p;
  p.retry_delays = std::move(delays);
  return p;
}

RetryPolicy backoff(int64_t base, int64_t max) {
  RetryPolicy p;
  p.base_delay_ms = base;
  p.max_retry_delay_ms = max;
  return p;
}

TEST(RetryScheduleTest, RetryAtTable) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    int32_t attempt;
    uint64_t r;
    int64_t want_delay;
    // Whether the case may consume a draw: a fixed delay or a cap that is not positive must settle
    // the time without touching the random source.
    bool uses_random;
  };
  // The draw is reduced modulo cap + 1, so the cap itself can come out: with cap 1000, a draw of
  // 1000 stays 1000 and 1001 becomes 0. Past the fixed delays the exponent is still the attempt
  // number, not a count from the end of the list: attempt 2 gives 1000 × 4 = 4000, hence the
  // modulus 4001.
  const Case cases[] = {
      {"default policy, attempt 0, lowest", RetryPolicy{}, 0, 0, 0, true},
      {"default policy, attempt 0, highest", RetryPolicy{}, 0, 1000, 1000, true},
      {"default policy, attempt 0, wraps", RetryPolicy{}, 0, 1001, 0, true},
      {"default policy, attempt 2, cap 4000", RetryPolicy{}, 2, 4000, 4000, true},
      {"fixed delay 0", with_delays({5000, 60000}), 0, 77, 5000, false},
      {"fixed delay 1", with_delays({5000, 60000}), 1, 77, 60000, false},
      {"past the fixed delays: backoff, attempt 2", with_delays({5000, 60000}), 2, kScheduleU64Max,
       static_cast<int64_t>(kScheduleU64Max % 4001), true},
      {"large attempt uses shift 30, capped", backoff(1000, 300000), 40, 300000, 300000, true},
      {"large attempt, wraps below cap", backoff(1000, 300000), 40, 300001, 0, true},
      {"exp below the cap", backoff(1000, 300000), 3, 8000, 8000, true},
      {"exp below the cap wraps", backoff(1000, 300000), 3, 8001, 0, true},
      {"max_retry_delay 0 is due now", backoff(1000, 0), 1, 12345, 0, false},
      {"negative base is due now", backoff(-5, 300000), 1, 12345, 0, false},
      {"huge base saturates, then capped", backoff(kI64Max, 300000), 30, 300000, 300000, true},
      {"huge cap and exp: full range", backoff(kI64Max, kI64Max), 30, 5, 5, true},
      {"negative attempt counts as attempt 0", RetryPolicy{}, -3, 1000, 1000, true},
  };
  for (const auto& c : cases) {
    // A fresh source per case keeps the call count below to this case's draws.
    ScriptedRandom random{c.r};
    EXPECT_EQ(compute_retry_at(c.policy, c.attempt, kScheduleNow, random), kScheduleNow + c.want_delay) << c.name;
    EXPECT_EQ(random.calls(), c.uses_random ? 1u : 0u) << c.name;
  }
}

TEST(RetryScheduleTest, DefaultBackoffStaysWithinNowAndASecond) {
  RetryPolicy p;
  for (int i = 0; i < 200; ++i) {
    const int64_t at = compute_retry_at(p, 0, kScheduleNow, thread_random());
    EXPECT_GE(at, kScheduleNow);
    // Inclusive, because attempt 0 has cap 1000 and a draw may land on it.
    EXPECT_LE(at, kScheduleNow + 1000);
  }
}

TEST(RetryScheduleTest, RetryAtSaturates) {
  ScriptedRandom random{kScheduleU64Max};
  // The fixed delay draws nothing, so the one scripted value is left for the backoff call below.
  // There 2^64 - 1 modulo 2^63 is 2^63 - 1, the largest jitter, and both sums would overflow
  // int64_t if added plainly.
  EXPECT_EQ(compute_retry_at(with_delays({10}), 0, kI64Max - 1, random), kI64Max);
  EXPECT_EQ(compute_retry_at(backoff(kI64Max, kI64Max), 30, kI64Max - 1, random), kI64Max);
}

TEST(RetryScheduleTest, RouteTable) {
  RetryPolicy plain;
  RetryPolicy budgeted;
  budgeted.retry_budget = TokenBucketLimit{100, 100.0 / 60};
  struct Case {
    bool should_retry;
    int32_t retry_count;
    int32_t max_retries;
    const RetryPolicy* policy;
    FailureRoute want;
  };
  const Case cases[] = {
      {true, 0, 3, &plain, FailureRoute::Retry},
      {true, 2, 3, &plain, FailureRoute::Retry},
      {true, 3, 3, &plain, FailureRoute::DeadLetter},       // exhausted
      {true, 4, 3, &plain, FailureRoute::DeadLetter},
      {false, 0, 3, &plain, FailureRoute::DeadLetter},      // should_retry false wins
      {true, 0, 0, &plain, FailureRoute::DeadLetter},
      {true, 1, 3, &budgeted, FailureRoute::CheckBudget},
      {true, 3, 3, &budgeted, FailureRoute::DeadLetter},    // exhausted: budget not consulted
      {false, 0, 3, &budgeted, FailureRoute::DeadLetter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_failure(c.should_retry, c.retry_count, c.max_retries, *c.policy), c.want)
        << c.should_retry << " " << c.retry_count << "/" << c.max_retries;
  }
}

TEST(RetryScheduleTest, BudgetKey) {
  // An absent namespace leaves its segment empty but keeps both separators, hence four colons in a
  // row.
  EXPECT_EQ(retry_budget_key(std::nullopt, "send_mail"), "retry::::send_mail");
  EXPECT_EQ(retry_budget_key(std::string("acme"), "send_mail"), "retry::acme::send_mail");
}

TEST(RetryScheduleTest, BudgetVerdicts) {
  // One capture spans the three verdicts, so the expected record counts add up: 0, then 1, then 2.
  testing::LogCapture logs;
  auto taken = settle_retry_budget(true, "t", "j1");
  EXPECT_EQ(taken.route, FailureRoute::Retry);
  EXPECT_FALSE(taken.note.has_value());
  EXPECT_TRUE(logs.records().empty());

  auto empty = settle_retry_budget(false, "t", "j1");
  EXPECT_EQ(empty.route, FailureRoute::DeadLetter);
  // Spelled out instead of using kRetryBudgetExhaustedNote, so a change to the constant's text
  // fails here.
  EXPECT_EQ(empty.note, std::optional<std::string>("retry_budget_exhausted"));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::Warn);
  EXPECT_EQ(logs.records()[0].target, "tarvon_core::scheduler::result_handler");
  EXPECT_EQ(logs.records()[0].message, "retry budget exhausted for t; dead-lettering j1");

  auto broken = settle_retry_budget(std::unexpected(CoreError::storage("locked")), "t", "j1");
  EXPECT_EQ(broken.route, FailureRoute::Retry);  // fails open
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[1].level, LogLevel::Error);
  EXPECT_EQ(logs.records()[1].target, "tarvon_core::scheduler");
  EXPECT_EQ(logs.records()[1].message,
            "retry budget check failed for t: " + CoreError::storage("locked").message());
}

}  // namespace
}  // namespace tarvon
