/*
 * Checks the clock helpers against tables of inputs and exact results, with most rows sitting on
 * or next to an int64 limit. The tests of the operating system's clocks can assert only order and
 * loose bounds, because time moves between two calls. ManualClock stands still between calls, so
 * its tests compare exact readings, also after several threads have advanced it.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tarvon {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The timespec test reuses this struct with a as seconds and b as nanoseconds.
struct BinaryCase {
  int64_t a;
  int64_t b;
  int64_t want;
};

TEST(SatArithmeticTest, Add) {
  // Operands of opposite sign cannot overflow, so kMax + kMin is an exact -1 and not a clamped
  // value.
  const BinaryCase cases[] = {
      {1, 2, 3},          {-5, 3, -2},        {kMax, 1, kMax},    {kMax - 1, 1, kMax},
      {kMax, kMax, kMax}, {kMin, -1, kMin},   {kMin, kMin, kMin}, {kMax, kMin, -1},
      {0, kMin, kMin},    {kMin + 1, -1, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(sat_add(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(SatArithmeticTest, Sub) {
  // 0 - kMin is 2^63, one past kMax, and clamps; -1 - kMin is exactly kMax and does not.
  const BinaryCase cases[] = {
      {5, 3, 2},          {3, 5, -2},           {kMin, 1, kMin},  {0, kMin, kMax},
      {-1, kMin, kMax},   {kMax, -1, kMax},     {kMax, kMax, 0},  {kMin, kMax, kMin},
      {0, 30000, -30000}, {1000, -5, 1005},
  };
  for (const auto& c : cases) EXPECT_EQ(sat_sub(c.a, c.b), c.want) << c.a << " - " << c.b;
}

TEST(SatArithmeticTest, Mul) {
  // kMax / 1000 drops the last three digits, 807. Multiplying back by 1000 therefore fits, while
  // one more unit before multiplying passes the limit and clamps.
  const BinaryCase cases[] = {
      {6, 7, 42},         {-6, 7, -42},          {kMax, 2, kMax},   {kMax, -2, kMin},
      {kMin, -1, kMax},   {kMin, 1, kMin},       {-kMax, -2, kMax}, {kMax / 1000 + 1, 1000, kMax},
      {kMax / 1000, 1000, kMax / 1000 * 1000},   {0, kMin, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sat_mul(c.a, c.b), c.want) << c.a << " * " << c.b;
}

TEST(UnixMsFromTimespecTest, ConversionRule) {
  const BinaryCase cases[] = {
      {0, 0, 0},
      {1, 0, 1000},
      {1, 999'999'999, 1999},         // truncated, not rounded
      {1, 1'000'000, 1001},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 999'999'999, 0},           // before the epoch
      {kMin, 0, 0},
      {kMax / 1000, 807'000'000, kMax},  // exactly the largest value
      {kMax / 1000, 999'999'999, kMax},  // one past it saturates
      {kMax / 1000 + 1, 0, kMax},
      {kMax, 999'999'999, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ms_from_timespec(c.a, c.b), c.want) << c.a << "s " << c.b << "ns";
}

TEST(NowUnixMsTest, ReadsTheWallClock) {
  const int64_t a = now_unix_ms();
  EXPECT_GT(a, int64_t{1'600'000'000'000});  // after 2020
  const int64_t b = now_unix_ms();
  // The real-time clock may be set back between the two reads, so a step of up to 1000 ms is
  // tolerated.
  EXPECT_GE(b + 1000, a);
  EXPECT_EQ(system_clock().now_ms() / 100000, now_unix_ms() / 100000);
}

TEST(MonotonicTest, NeverGoesBack) {
  int64_t last = monotonic_now_ms();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = system_clock().monotonic_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

struct SecsCase {
  double secs;
  std::optional<int64_t> want;
};

TEST(SecsToMsCheckedTest, ConvertsOrRefuses) {
  const double inf = std::numeric_limits<double>::infinity();
  const SecsCase cases[] = {
      {0.0, 0},
      {1.5, 1500},
      {0.001, 1},
      {0.0009, 0},
      {-2.5, -2500},
      {3600.0, 3'600'000},
      {9.2e15, int64_t{9'200'000'000'000'000'000}},
      {9.3e15, std::nullopt},
      {-9.3e15, std::nullopt},
      {9223372036854775.807, std::nullopt},  // rounds to 2^63 ms
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(secs_to_ms_checked(c.secs), c.want) << c.secs;
  // The lower bound is inclusive: -2^63 is itself an int64, whereas +2^63 in the table is refused.
  EXPECT_EQ(secs_to_ms_checked(-9223372036854775.808), kMin);
}

TEST(ManualClockTest, SetAndAdvance) {
  ManualClock clock(5000, 10);
  // Readings go through the base class to exercise the virtual calls; advance and set_now_ms exist
  // only on ManualClock.
  Clock& c = clock;
  EXPECT_EQ(c.now_ms(), 5000);
  EXPECT_EQ(c.monotonic_ms(), 10);
  clock.advance(250);
  EXPECT_EQ(c.now_ms(), 5250);
  EXPECT_EQ(c.monotonic_ms(), 260);
  clock.set_now_ms(100);  // wall clock steps back
  EXPECT_EQ(c.now_ms(), 100);
  EXPECT_EQ(c.monotonic_ms(), 260);
  clock.advance(-50);
  EXPECT_EQ(c.monotonic_ms(), 260);
  // The clocks stand at 100 and 260 here, so adding kMax overflows both and each clamps
  // separately.
  clock.advance(kMax);
  EXPECT_EQ(c.now_ms(), kMax);
  EXPECT_EQ(c.monotonic_ms(), kMax);
}

TEST(ManualClockTest, ConcurrentAdvanceLosesNothing) {
  ManualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) clock.advance(1);
    });
  }
  // The threads hold clock by reference and must end before it is read. Four times 10000 steps
  // make 40000; a lost update would leave less.
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now_ms(), 40000);
  EXPECT_EQ(clock.monotonic_ms(), 40000);
}

}  // namespace
}  // namespace tarvon
