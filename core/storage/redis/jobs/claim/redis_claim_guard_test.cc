#include "core/storage/redis/jobs/claim/redis_claim_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvon {
namespace {

TEST(RedisClaimGuard, SubstituteReplacesEveryPlaceholderAndKeepsOtherText) {
  EXPECT_EQ(substitute_claim_epoch("a ARGV[EPOCH] b ARGV[EPOCH]", "ARGV[7]"), "a ARGV[7] b ARGV[7]");
  EXPECT_EQ(substitute_claim_epoch("no placeholder", "ARGV[7]"), "no placeholder");
  EXPECT_EQ(substitute_claim_epoch("", "ARGV[7]"), "");
}

TEST(RedisClaimGuard, ScriptHeadLeavesNoPlaceholder) {
  for (const bool restore : {false, true}) {
    const std::string head = claim_guard_script_head(15, 16, restore);
    EXPECT_EQ(head.find("ARGV[EPOCH]"), std::string::npos);
    EXPECT_EQ(head.find("ARGV[NSGIVEN]"), std::string::npos);
    EXPECT_NE(head.find("ARGV[15]"), std::string::npos);
    EXPECT_NE(head.find("ARGV[16]"), std::string::npos);
  }
}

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
    const ClaimValue v = read_claim_value(c.value);
    EXPECT_EQ(v.owner, c.owner) << c.value;
    EXPECT_EQ(v.epoch, c.epoch) << c.value;
  }
  const ClaimValue round = read_claim_value(format_claim_value("a:b", 12, 9223372036854775807));
  EXPECT_EQ(round.owner, "a:b");
  EXPECT_EQ(round.epoch, 9223372036854775807);
}

}  // namespace
}  // namespace tarvon
