// The exact readings the coordination scripts and their callers share:
// strict decimal reading on the client, and the Lua comparison and sum of
// 64-bit instants as decimal texts on the server (Lua numbers are doubles,
// which cannot tell kMax from kMax - 1).
#include "core/storage/redis/redis_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/testing/redis_test_db.h"

namespace tarvon {
namespace {

using redis_ops::parse_i64;
using testing_support::RedisTestDb;

TEST(RedisOpsTest, ParseI64TakesASignAndDigitsThatFitAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_i64(c.text), c.value) << "\"" << c.text << "\"";
}

TEST(RedisOpsTest, TheLuaComparisonOfInstantsIsExactAcrossTheWholeRange) {
  TARVON_REQUIRE_REDIS_URL();
  auto db = RedisTestDb::claim();
  ASSERT_TRUE(db) << db.error();
  RedisConn conn = (*db)->connect();
  const RedisScript cmp(std::string(redis_ops::kLuaDecimal) + "return dec_cmp(ARGV[1], ARGV[2])");
  struct Case {
    const char* a;
    const char* b;
    int64_t expected;
  };
  const Case cases[] = {
      {"1", "2", -1},
      {"2", "1", 1},
      {"5", "5", 0},
      {"10", "9", 1},
      {"-10", "-9", -1},
      {"-1", "0", -1},
      {"-0", "0", 0},
      {"+5", "5", 0},
      {"007", "7", 0},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854745806", "9223372036854745807", -1},
      {"-9223372036854775808", "9223372036854775807", -1},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"1700000000000", "999999999999", 1},
      // Text that is not an integer counts as 0.
      {"soon", "0", 0},
      {"soon", "1", -1},
      {"", "-1", 1},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = {c.a, c.b};
    auto r = conn.eval(cmp, {}, args);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->integer(), c.expected) << c.a << " vs " << c.b;
  }
}

// ms_after against the C++ sat_add it stands in for, on clock readings of
// today and of the epoch, and deltas from the tiny to the extreme, where a
// double alone would round.
TEST(RedisOpsTest, TheLuaSumOfAReadingAndADeltaIsExactAndSaturates) {
  TARVON_REQUIRE_REDIS_URL();
  auto db = RedisTestDb::claim();
  ASSERT_TRUE(db) << db.error();
  RedisConn conn = (*db)->connect();
  const RedisScript sum(std::string(redis_ops::kLuaDecimal) + "return ms_after(ARGV[1], ARGV[2])");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t nows[] = {0, 1, 999'999'999, 1'000'000'000, 1'765'432'109'876, 1'765'432'999'999};
  const int64_t deltas[] = {0,
                            1,
                            -1,
                            30'000,
                            -300'000,
                            999'999'999'999'999,
                            1'000'000'000'000'000,
                            -1'000'000'000'000'000,
                            1'000'000'000'000'001,
                            4'611'686'018'427'387'903,
                            kMax - 1'765'432'109'876,
                            kMax - 1'765'432'109'875,
                            kMax - 1,
                            kMax,
                            kMin + 1,
                            kMin};
  for (int64_t now : nows) {
    for (int64_t delta : deltas) {
      const std::vector<std::string> args = {std::to_string(now), std::to_string(delta)};
      auto r = conn.eval(sum, {}, args);
      ASSERT_TRUE(r) << r.error().text;
      auto text = r->as_string();
      ASSERT_TRUE(text) << now << " + " << delta;
      EXPECT_EQ(*text, std::to_string(sat_add(now, delta))) << now << " + " << delta;
    }
  }
}

}  // namespace
}  // namespace tarvon
