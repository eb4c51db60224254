/*
 * Checks how a stored contract floor, an optional text, is judged against this build, which speaks
 * contract 2. Each stored text lands in one of three outcomes: accepted, refused as ContractTooOld
 * with both levels, or refused as a Config error that quotes it. The last test calls the parser
 * directly to pin down its number range and its idea of white space.
 */
#include "core/storage/contract.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// Messages are compared whole, so this run of 14 blanks has to match the gap between the two
// halves of the error exactly.
const std::string kBlanks(14, ' ');

std::string unreadable_text(const std::string& stored) {
  return "config error: contract:min_sdk holds \"" + stored + "\", which is not a contract level;" + kBlanks +
         "set it to a whole number to repair the floor";
}

TEST(ContractTest, PassingFloors) {
  for (std::optional<std::string> stored :
       {std::optional<std::string>(), std::optional<std::string>("2"), std::optional<std::string>(" 2 "),
        std::optional<std::string>("+2"), std::optional<std::string>("0"), std::optional<std::string>("1"),
        std::optional<std::string>("002"), std::optional<std::string>("\t\n2\r\n"),
        std::optional<std::string>("\u00a0\u30002\u2028")}) {
    auto r = check_contract_floor(stored);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a passing result.
    EXPECT_TRUE(r) << stored.value_or("<unset>") << ": " << r.error().message();
  }
}

TEST(ContractTest, HigherFloorRefusesThisBuild) {
  // 4294967295 is the largest 32-bit unsigned level; comparing it as int64_t keeps it from turning
  // into -1.
  for (auto [stored, level] : {std::pair<std::string, int64_t>{"3", 3}, {" +17 ", 17}, {"4294967295", 4294967295}}) {
    auto r = check_contract_floor(stored);
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ContractTooOld);
    EXPECT_EQ(r.error().first(), level);
    EXPECT_EQ(r.error().second(), 2);
  }
  EXPECT_EQ(check_contract_floor("3").error().message(),
            "storage requires contract 3, but this build speaks contract 2:" + std::string(10, ' ') +
                "upgrade this process, or lower the floor from one that is already current");
}

TEST(ContractTest, UnreadableFloorsAreConfigErrorsShowingTheStoredText) {
  // 4294967296 is one past the largest level, and a lone blank is an error although an unset floor
  // passes.
  for (std::string stored : {"", "+", "-1", "2.0", "abc", "4294967296", " ", "++2", "2 2", "+-2", "\xff",
                             "\u0662" /* Arabic-Indic two */, "99999999999999999999"}) {
    auto r = check_contract_floor(stored);
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config) << stored;
    EXPECT_EQ(r.error().message(), unreadable_text(stored));
  }
  // The message shows the text as stored, untrimmed.
  EXPECT_EQ(check_contract_floor(" x ").error().message(), unreadable_text(" x "));
  // Quotes, backslashes and control characters are escaped inside the quotes.
  EXPECT_EQ(check_contract_floor("a\"b\\c\n\x01").error().message(), unreadable_text("a\\\"b\\\\c\\n\\u0001"));
}

TEST(ContractTest, ParseAndTrim) {
  EXPECT_EQ(parse_contract_level("4294967295"), std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(parse_contract_level("+0"), std::optional<uint32_t>(0));
  EXPECT_EQ(parse_contract_level("0x2"), std::nullopt);
  EXPECT_EQ(parse_contract_level("\u2003 7 \u0085"), std::optional<uint32_t>(7));
  EXPECT_EQ(parse_contract_level("\u200b2"), std::nullopt);  // zero-width space is not white space
}

}  // namespace
}  // namespace tarvon
