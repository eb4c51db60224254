/*
 * Runs both text rules over tables of inputs, accepted and refused, and compares values and exact
 * error texts. The subject tests also look at the vector, since a refusal or an empty literal must
 * leave it as it was.
 */
#include "core/worker/text_rules.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// The largest key is INT64_MAX itself, leading zeros and a '+' change nothing, and the id keeps
// every ':' after the first.
TEST(PageCursorTest, Accepted) {
  const struct {
    std::string cursor;
    int64_t key;
    std::string id;
  } cases[] = {
      {"1700000000000:0190a0b0-0000-7000-8000-000000000001", 1700000000000,
       "0190a0b0-0000-7000-8000-000000000001"},
      {"5:a:b", 5, "a:b"},
      {"+5:x", 5, "x"},
      {"-0:x", 0, "x"},
      {"9223372036854775807:x", INT64_MAX, "x"},
      {"0007:x", 7, "x"},
  };
  for (const auto& c : cases) {
    auto got = parse_page_cursor(c.cursor);
    ASSERT_TRUE(got.has_value()) << c.cursor;
    EXPECT_EQ(got->first, c.key) << c.cursor;
    EXPECT_EQ(got->second, c.id) << c.cursor;
  }
}

TEST(PageCursorTest, Refused) {
  for (std::string cursor : {"5", "5:", "-1:x", "x:y", "9223372036854775808:x", ":x", "+:x", "--1:x", "+-1:x",
                             " 5:x", "5 :x", "1.5:x", ""}) {
    auto got = parse_page_cursor(cursor);
    ASSERT_FALSE(got.has_value()) << cursor;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Other);
    // Each cursor here is shorter than the 64 bytes past which the message would cut it, so it is
    // expected whole.
    EXPECT_EQ(got.error().message(), "invalid cursor: " + cursor);
  }
}

TEST(SubjectLiteralTest, RefusedCharacters) {
  // The NUL row gives its length, 3, since a string built from the bare literal would end at "a".
  // The last row holds a space at index 5 and a '*' at index 6; the earlier one is named.
  const struct {
    std::string literal;
    std::string error;  // empty: accepted
  } cases[] = {
      {"orders.created", ""},
      {"orders created", "subject must not contain ' '"},
      {"orders.*", "subject must not contain '*'"},
      {"orders.>", "subject must not contain '>'"},
      {"a\tb", "subject must not contain '\\t'"},
      {"a\nb", "subject must not contain '\\n'"},
      {"a\rb", "subject must not contain '\\r'"},
      {std::string("a\0b", 3), "subject must not contain '\\0'"},
      {"a\x7f", "subject must not contain '\\u{7f}'"},
      {"a\xc2\x85", "subject must not contain '\\u{85}'"},
      {"a\xc2\xa0", "subject must not contain '\\u{a0}'"},
      {"a\xe3\x80\x80", "subject must not contain '\\u{3000}'"},
      {"caf\xc3\xa9.d\xc3\xa9j\xc3\xa0", ""},
      {"first * then space", "subject must not contain ' '"},
  };
  for (const auto& c : cases) {
    // The entry already there shows that an accepted literal goes behind it.
    std::vector<std::string> pieces = {"head"};
    auto got = push_subject_literal(pieces, c.literal);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.literal;
      EXPECT_EQ(pieces, (std::vector<std::string>{"head", c.literal}));
    } else {
      ASSERT_FALSE(got.has_value()) << c.literal;
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(pieces, std::vector<std::string>{"head"});
    }
  }
}

TEST(SubjectLiteralTest, EmptyLiteralAppendsNothing) {
  std::vector<std::string> pieces = {"a"};
  ASSERT_TRUE(push_subject_literal(pieces, "").has_value());
  EXPECT_EQ(pieces, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tarvon
