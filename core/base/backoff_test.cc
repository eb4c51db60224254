/*
 * Samples the outage pause with fixed random values, so that both the ranges and the two exact
 * results are repeatable; the cap is state that outlives a test, so the test that lowers it also
 * puts it back.
 */
#include "core/base/backoff.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// Each pause lies in the upper half of its doubling step, up to the cap.
TEST(OutagePauseTest, DoublesFrom100MsToTheCapWithJitterInTheUpperHalf) {
  struct Case {
    uint32_t failures;
    int64_t low;
    int64_t high;
  };
  const Case cases[] = {{1, 50, 100}, {2, 100, 200}, {3, 200, 400}, {4, 400, 800}, {5, 500, 1000}, {40, 500, 1000}};
  for (const Case& c : cases) {
    for (uint64_t r : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, ~uint64_t{0}}) {
      const int64_t p = outage_pause(c.failures, r).count();
      EXPECT_GE(p, c.low) << c.failures;
      EXPECT_LE(p, c.high) << c.failures;
    }
  }
  // Both ends of the first range can be reached: 0 gives 50 and 50 gives 100.
  EXPECT_EQ(outage_pause(1, 0).count(), 50);
  EXPECT_EQ(outage_pause(1, 50).count(), 100);
}

TEST(OutagePauseTest, TheCapCanBeLowered) {
  set_outage_max_pause(std::chrono::milliseconds(300));
  EXPECT_LE(outage_pause(10, ~uint64_t{0}).count(), 300);
  set_outage_max_pause(kOutageMaxPause);
  EXPECT_EQ(outage_max_pause(), kOutageMaxPause);
}

}  // namespace
}  // namespace tarvon
