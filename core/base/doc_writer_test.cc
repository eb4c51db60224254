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

}  // namespace
}  // namespace tarvon
