// The Redis isolation of parallel tests: a test's keys go with it, and no
// other test's keys with them.
#include "core/testing/redis_test_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvon::testing_support {
namespace {

TEST(RedisTestKeysTest, DeletesItsOwnKeysAndNothingElse) {
  TARVON_REQUIRE_REDIS_URL();
  RedisTestKeys neighbour;
  ASSERT_TRUE(neighbour.put("stays", "1"));
  std::string gone;
  {
    RedisTestKeys keys;
    gone = keys.prefix();
    EXPECT_NE(gone, neighbour.prefix());
    // More keys than one SCAN page holds.
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(keys.put("k" + std::to_string(i), "v"));
    EXPECT_EQ(keys.count(), 1500);
  }
  EXPECT_EQ(redis_key_count(gone), 0);
  EXPECT_EQ(neighbour.count(), 1);
}

}  // namespace
}  // namespace tarvon::testing_support
