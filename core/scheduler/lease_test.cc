/*
 * Pins the exact lease text for chosen epochs, negative ones included, and checks that a
 * conditional removal spares a replaced lease.
 */
#include "core/scheduler/lease.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvon {
namespace {

TEST(LeaseTest, EpochAsUrlSafeBase64OfBigEndianBytes) {
  struct Case {
    int64_t epoch;
    const char* want;
  };
  // Epoch 1 ends in E: ten characters carry 60 bits, and the last four, 0001, are padded to
  // 000100, which is 4.
  const Case cases[] = {
      {0, "AAAAAAAAAAA"},
      {1, "AAAAAAAAAAE"},
      {0x0102030405060708, "AQIDBAUGBwg"},
      {-1, "__________8"},
      {4611686018427400249, "QAAAAAAAMDk"},
      {std::numeric_limits<int64_t>::min(), "gAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lease_text(c.epoch), c.want) << c.epoch;
    EXPECT_EQ(lease_text(c.epoch).size(), 11u);
  }
}

TEST(LeaseMapTest, RemoveIfKeepsANewerLease) {
  LeaseMap m;
  m.set("a", "old");
  m.set("a", "new");
  // The stale text no longer matches, so this call must change nothing.
  m.remove_if("a", "old");
  EXPECT_EQ(m.lookup("a"), std::optional<std::string>("new"));
  m.remove_if("a", "new");
  EXPECT_FALSE(m.lookup("a").has_value());
  m.set("b", "x");
  m.remove("b");
  EXPECT_FALSE(m.lookup("b").has_value());
}

}  // namespace
}  // namespace tarvon
