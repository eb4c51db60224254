/*
 * Checks the delay clamp, the set's handling of duplicates, pruning and the cap, and the atomic
 * minimum, first on one thread and then under contention. Times are offsets from a fixed kNow
 * passed in by hand, so no test reads a clock or sleeps. The capacity test depends on its order:
 * each schedule() builds on the full set left by the one before.
 */
#include "core/scheduler/wake_times.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace tarvon {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

TEST(WakeTimesTest, NextDelayIsClampedToZeroAndTwoSeconds) {
  WakeTimes w;
  EXPECT_EQ(w.next_wake_delay(kNow), 2000);  // none
  w.schedule(kNow + 300);
  EXPECT_EQ(w.next_wake_delay(kNow), 300);
  w.schedule(kNow + 10'000);
  EXPECT_EQ(w.next_wake_delay(kNow), 300);  // earliest wins
  EXPECT_EQ(w.next_wake_delay(kNow + 500), 0);  // in the past
  WakeTimes far;
  far.schedule(kNow + 10'000);
  EXPECT_EQ(far.next_wake_delay(kNow), 2000);
  WakeTimes extreme;
  extreme.schedule(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(extreme.next_wake_delay(std::numeric_limits<int64_t>::max()), 0);  // saturating
}

TEST(WakeTimesTest, DuplicatesStayOnceAndPruneKeepsLaterOnly) {
  WakeTimes w;
  w.schedule(kNow + 5);
  w.schedule(kNow + 5);
  w.schedule(kNow + 10);
  w.schedule(kNow + 20);
  EXPECT_EQ(w.size(), 3u);
  // The bound itself goes: of +5, +10 and +20, only +20 is strictly later than +10.
  w.prune(kNow + 10);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.earliest(), kNow + 20);
}

TEST(WakeTimesTest, The1025thInstantRemovesTheLatest) {
  WakeTimes w;
  for (size_t i = 0; i < kWakeTimesCapacity; ++i) w.schedule(kNow + 1000 + static_cast<int64_t>(i));
  EXPECT_EQ(w.size(), kWakeTimesCapacity);
  // The fill ends at kNow + 2023, so dropping one instant leaves kNow + 2022 as the latest.
  const int64_t latest = kNow + 1000 + static_cast<int64_t>(kWakeTimesCapacity) - 1;
  EXPECT_EQ(w.latest(), latest);
  w.schedule(kNow + 1);  // earlier than all: the latest gives way
  EXPECT_EQ(w.size(), kWakeTimesCapacity);
  EXPECT_EQ(w.earliest(), kNow + 1);
  EXPECT_EQ(w.latest(), latest - 1);
  w.schedule(latest + 50);  // later than all: it is the one removed
  EXPECT_EQ(w.latest(), latest - 1);
}

TEST(EarliestDeferredTest, KeepsTheMinimumAndResetsOnTake) {
  EarliestDeferred e;
  EXPECT_FALSE(e.take().has_value());
  e.lower(kNow + 500);
  e.lower(kNow + 900);
  e.lower(kNow + 100);
  EXPECT_EQ(e.take(), kNow + 100);
  EXPECT_FALSE(e.take().has_value());
}

TEST(EarliestDeferredTest, ConcurrentLowersKeepTheMinimum) {
  EarliestDeferred e;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&e, t] {
      // Each thread counts down, so its calls keep lowering the value and the exchanges collide;
      // the smallest value, kNow, comes from t = 0 at i = 0.
      for (int i = 1000; i >= 0; --i) e.lower(kNow + i * 4 + t);
    });
  }
  // Joining first matters because take() resets the value, and a later lower() would be missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(e.take(), kNow);
}

}  // namespace
}  // namespace tarvon
