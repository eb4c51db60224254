/*
 * Checks the put-back arithmetic with fixed numbers in place of a random source, so each expected
 * value is exact: the bands at both ends and just past them, deferral jitter, and due times at the
 * edge of the integer range.
 */
#include "core/scheduler/put_back.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvon {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kBackI64Max = std::numeric_limits<int64_t>::max();

struct BandCase {
  PutBackCause cause;
  uint64_t low;
  uint64_t high;
};

TEST(PutBackDelayTest, EachCauseStaysInItsBandAndReachesBothEnds) {
  const BandCase cases[] = {
      {PutBackCause::ChannelUnavailable, 100, 150},
      {PutBackCause::ClaimFailed, 250, 375},
      {PutBackCause::ConcurrencyCap, 500, 750},
  };
  for (const auto& c : cases) {
    // The number of delays in the inclusive band, which is also the modulus: 100 to 150 gives 51,
    // so r = 50 lands on 150 and r = 51 is back at 100.
    const uint64_t span = c.high - c.low + 1;
    EXPECT_EQ(put_back_delay_ms(c.cause, 0), c.low);
    EXPECT_EQ(put_back_delay_ms(c.cause, span - 1), c.high);
    EXPECT_EQ(put_back_delay_ms(c.cause, span), c.low);  // wraps, never beyond the band
    for (uint64_t r : {uint64_t{7}, uint64_t{123456789}, kU64Max}) {
      const uint64_t d = put_back_delay_ms(c.cause, r);
      EXPECT_GE(d, c.low);
      EXPECT_LE(d, c.high);
    }
  }
}

TEST(PutBackDelayTest, DeferralJitterAddsUpToHalf) {
  struct Case {
    uint64_t d;
    uint64_t r;
    uint64_t want;
  };
  const Case cases[] = {
      {0, 99, 0},             // below 2: no jitter
      {1, 99, 1},             // below 2: no jitter
      {2, 0, 2},              // r % 2 = 0
      {2, 1, 3},              // r % 2 = 1
      {1000, 0, 1000},        // lowest
      {1000, 500, 1500},      // highest: r % 501 = 500
      {1000, 501, 1000},      // wraps
      {5000, 2500, 7500},     // breaker band top
      {5000, 2501, 5000},     // breaker band wraps to bottom
      {kU64Max - 1, kU64Max - 1, kU64Max},  // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(jitter_deferral(c.d, c.r), c.want) << c.d << " " << c.r;
}

TEST(PutBackDelayTest, DueTimeSaturates) {
  EXPECT_EQ(due_after(1000, 250), 1250);
  // From 5 below the maximum, a delay of 10 would overflow a plain signed sum.
  EXPECT_EQ(due_after(kBackI64Max - 5, 10), kBackI64Max);
  // This delay alone does not fit int64_t, so it is clamped before the addition.
  EXPECT_EQ(due_after(0, kU64Max), kBackI64Max);
}

}  // namespace
}  // namespace tarvon
