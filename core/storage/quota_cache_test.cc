/*
 * Checks when a cached quota is served and when it has to be loaded again, by moving a settable
 * clock between store and fresh.
 */
#include "core/storage/quota_cache.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(QuotaCacheTest, EntriesAreFreshBelowTwoSecondsAndPerNamespace) {
  ManualClock clock(0, 10'000);
  QuotaCache cache(clock);
  EXPECT_FALSE(cache.fresh("a"));
  auto q = std::make_shared<const NamespaceQuota>();
  cache.store("a", q);
  cache.store(std::nullopt, nullptr);
  // Equality of shared pointers: the stored object itself comes back, not a copy.
  EXPECT_EQ(cache.fresh("a"), q);
  EXPECT_EQ(cache.fresh(std::nullopt), SharedQuota());  // "no quota" is cached too
  EXPECT_FALSE(cache.fresh("b"));
  clock.advance(1'999);
  EXPECT_TRUE(cache.fresh("a"));
  // Age is now 1999 + 1 = 2000 ms; the lifetime test is a strict less-than, so both entries
  // expire.
  clock.advance(1);
  EXPECT_FALSE(cache.fresh("a"));
  EXPECT_FALSE(cache.fresh(std::nullopt));
}

// Its monotonic reading is a plain field, so a test can also move it backwards.
class SteppingClock final : public Clock {
 public:
  int64_t now_ms() override { return 0; }
  int64_t monotonic_ms() override { return mono; }
  int64_t mono = 0;
};

TEST(QuotaCacheTest, StampLaterThanTheClockCountsAsFresh) {
  SteppingClock clock;
  clock.mono = 50'000;
  QuotaCache cache(clock);
  cache.store("a", nullptr);
  clock.mono = 10;
  // 10 is below the stamp 50000, so the entry counts as fresh; the optional holds a null quota and
  // is still true.
  EXPECT_TRUE(cache.fresh("a"));
}

}  // namespace
}  // namespace tarvon
