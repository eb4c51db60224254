/*
 * Checks the poll round's claim decisions with plain values, without a store or a clock. Two
 * tables cover the choice of mode and the batch limit, and direct calls cover the single round,
 * the paused-queue refresh and the queue filter, mostly at the values where an answer flips.
 */
#include "core/scheduler/poll_plan.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(PollPlanTest, ModeTable) {
  struct Case {
    std::optional<uint64_t> batch;
    // Passed as batch_by_default; it decides only the rows without a batch size.
    bool redis;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {0, true, false}, {1, true, false},
      {1, false, false},          {2, false, true},             {2, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(use_batch_claims(c.batch, c.redis), c.want);
}

TEST(PollPlanTest, ClaimLimitTable) {
  struct Case {
    const char* name;
    std::optional<uint64_t> batch;
    bool redis;
    size_t free;
    std::optional<uint64_t> max_in_flight;
    size_t in_flight;
    // Empty when the round may claim nothing, which differs from a limit of 0.
    std::optional<uint64_t> want;
  };
  // With batch size 16, 20 free slots and 3 of 4 in flight, min(20, 16) gives 16, then min(16, 4 -
  // 3) gives 1. Six in flight shows that a count already past the cap yields nothing instead of
  // wrapping.
  const Case cases[] = {
      {"redis default batch of 8", std::nullopt, true, 20, std::nullopt, 0, 8},
      {"redis default bounded by free slots", std::nullopt, true, 3, std::nullopt, 0, 3},
      {"sqlite default single", std::nullopt, false, 20, std::nullopt, 0, 1},
      {"batch size 1 on redis is single", 1, true, 20, std::nullopt, 0, 1},
      {"configured batch", 16, false, 20, std::nullopt, 0, 16},
      {"configured batch bounded by free slots", 16, false, 5, std::nullopt, 0, 5},
      {"channel full claims nothing", 16, false, 0, std::nullopt, 0, std::nullopt},
      {"max_in_flight 4 with 3 in flight: 1", 16, false, 20, 4, 3, 1},
      {"max_in_flight reached: nothing", 16, false, 20, 4, 4, std::nullopt},
      {"max_in_flight exceeded: nothing", 16, false, 20, 4, 6, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_claim_limit(c.batch, c.redis, c.free, c.max_in_flight, c.in_flight), c.want) << c.name;
  }
}

TEST(PollPlanTest, SingleRound) {
  // Without a cap, the 100 jobs in flight do not matter.
  EXPECT_TRUE(single_round_may_claim(1, std::nullopt, 100));
  EXPECT_FALSE(single_round_may_claim(0, std::nullopt, 0));
  EXPECT_FALSE(single_round_may_claim(5, 2, 2));
  EXPECT_TRUE(single_round_may_claim(5, 2, 1));
}

TEST(PollPlanTest, PausedRefreshAfterMoreThanOneSecond) {
  EXPECT_FALSE(paused_refresh_due(1000, 1999));
  EXPECT_FALSE(paused_refresh_due(1000, 2000));  // exactly 1 s is not enough
  EXPECT_TRUE(paused_refresh_due(1000, 2001));
  EXPECT_FALSE(paused_refresh_due(1000, 500));  // the clock went back
}

TEST(PollPlanTest, ActiveQueuesKeepTheirOrder) {
  const std::vector<std::string> queues{"a", "b", "c"};
  EXPECT_EQ(active_queues(queues, {}), queues);
  EXPECT_EQ(active_queues(queues, {"b"}), (std::vector<std::string>{"a", "c"}));
  // A paused name that is not in the list is ignored, and pausing every queue leaves an empty
  // list.
  EXPECT_EQ(active_queues(queues, {"a", "b", "c", "zzz"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvon
