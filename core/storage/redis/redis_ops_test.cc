// The exact readings the coordination scripts and their callers share:
// strict decimal reading on the client, and the Lua comparison of 64-bit
// instants as decimal texts on the server (Lua numbers are doubles, which
// cannot tell kMax from kMax - 1).
#include "core/storage/redis/redis_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarvon
