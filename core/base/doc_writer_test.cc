#include "core/base/doc_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvon {
namespace {

// Byte strings are written as arrays of decimal byte values: every value
// 0..255 in its shortest decimal text, commas only between them, and the
// document's other members around the array untouched.
TEST(DocWriterTest, BytesAreArraysOfDecimalByteValues) {
  std::string every, want = "[";
  for (int b = 0; b < 256; ++b) {
    every += static_cast<char>(b);
    want += std::to_string(b) + (b < 255 ? "," : "]");
  }
  const struct {
    std::string value, array;
  } cases[] = {{"", "[]"}, {std::string(1, '\0'), "[0]"}, {"\xff\x09", "[255,9]"}, {every, want}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array);
    DocWriter w;
    w.str("a", "x").bytes("b", c.value).i64("c", 7);
    EXPECT_EQ(std::move(w).finish(), "{\"a\":\"x\",\"b\":" + c.array + ",\"c\":7}");
  }
}

// A text is looked through several characters at a time: a character that
// needs an escape is escaped wherever it stands (first, last, either side of
// a group's edge, in a short tail), and the characters just outside the
// escaped range (space, DEL, UTF-8 bytes) are written as they are.
TEST(DocWriterTest, StringsEscapeEveryCharacterThatNeedsItWhereverItStands) {
  const struct {
    std::string c, written;
  } cases[] = {{"\"", "\\\""},     {"\\", "\\\\"},  {"\n", "\\n"},       {"\t", "\\t"},
               {std::string(1, '\0'), "\\u0000"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {" ", " "},
               {"\x7f", "\x7f"},    {"\xc3\xa9", "\xc3\xa9"}, {"!", "!"},           {"#", "#"},
               {"[", "["},          {"]", "]"}};
  for (const auto& c : cases) {
    for (size_t len : {1, 7, 8, 9, 16, 17, 19}) {
      for (size_t at = 0; at < len; ++at) {
        const std::string text = std::string(at, 'a') + c.c + std::string(len - at - 1, 'b');
        SCOPED_TRACE(text);
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, "\"" + std::string(at, 'a') + c.written + std::string(len - at - 1, 'b') + "\"");
      }
    }
  }
  // Two escapes in one group, and every group needing one.
  std::string out;
  append_json_string(out, "a\"b\\c\nd\"e\"f\"g\"h\"\"");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\\"e\\\"f\\\"g\\\"h\\\"\\\"\"");
}

}  // namespace
}  // namespace tarvon
