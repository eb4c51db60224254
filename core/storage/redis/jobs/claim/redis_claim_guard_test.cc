/*
 * Pins the reading of claim values row by row, malformed tails included, then writes one value and
 * reads it back to show that writer and reader agree.
 */
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvon {
namespace {

TEST(RedisClaimGuard, ClaimValuesReadBack) {
  struct Case {
    std::string value;
    std::string owner;
    std::optional<int64_t> epoch;
  };
  const Case cases[] = {
      {"w1:1700000000000.42", "w1", 42},
      {"host:4711:1700000000000.9", "host:4711", 9},  // the owner's own ":" kept
      {"w1:1700000000000", "w1", std::nullopt},       // the older form: no epoch
      {"lonely", "lonely", std::nullopt},             // no ":": all owner
      {"w1:17x.5", "w1", std::nullopt},               // not digits "." digits
      {"w1:5.", "w1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each check streams the value, so a failure names its row and the later rows still run.
    const ClaimValue v = read_claim_value(c.value);
    EXPECT_EQ(v.owner, c.owner) << c.value;
    EXPECT_EQ(v.epoch, c.epoch) << c.value;
  }
  // The text is "a:b:12.9223372036854775807": the last colon splits it, and the largest int64_t
  // must parse without overflow.
  const ClaimValue round = read_claim_value(format_claim_value("a:b", 12, 9223372036854775807));
  EXPECT_EQ(round.owner, "a:b");
  EXPECT_EQ(round.epoch, 9223372036854775807);
}

}  // namespace
}  // namespace tarvon
