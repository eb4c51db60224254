/*
 * Holds parse_page_cursor to tables of texts it reads and texts it refuses, then feeds it what
 * page_cursor_text writes.
 */
#include "core/base/page_cursor.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(PageCursor, ReadsKeyAndWholeId) {
  struct Case {
    const char* text;
    int64_t key;
    const char* id;
  };
  // "-0:x" is read because a minus sign is refused only before a nonzero number.
  const Case cases[] = {
      {"1700000000000:0190a0b0-0000-7000-8000-000000000001", 1700000000000, "0190a0b0-0000-7000-8000-000000000001"},
      {"12:a:b", 12, "a:b"},
      {"+12:id", 12, "id"},
      {"-0:x", 0, "x"},
      {"0:x", 0, "x"},
      {"9223372036854775807:x", INT64_MAX, "x"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_page_cursor(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(parsed->id, c.id) << c.text;
  }
}

TEST(PageCursor, RefusesMalformedTextNamingIt) {
  // 9223372036854775808 still fits the uint64 magnitude, so it is the INT64_MAX check that refuses
  // it. In "+-3:id" one sign is stripped and the rest starts with '-', which from_chars does not
  // take for an unsigned type.
  const char* refused[] = {"abc", ":id", "12:", "-5:id", "+:id", "-:id", "1.5:id", "12 :id", "+-3:id", "0x1:id",
                           "9223372036854775808:x", "-9223372036854775808:x", ""};
  for (const char* text : refused) {
    auto parsed = parse_page_cursor(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(parsed.error().message(), std::string("invalid cursor: ") + text);
  }
}

TEST(PageCursor, TextReadsBack) {
  auto parsed = parse_page_cursor(page_cursor_text(42, "a:b"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (PageCursor{42, "a:b"}));
}

}  // namespace
}  // namespace tarvon
