#include "core/base/utf8_chars.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(Utf8CharsTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\ra\r", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},               // no-break space, ideographic space
      {"\xe2\x80\x83\xc2\x85", ""},                 // em space, next line
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},             // zero-width space is not white space
      {"a\x85", "a\x85"},                           // a lone continuation byte is no character
      {"\x85" "a\xa0", "\x85" "a\xa0"},
      {"\xc3\xa4 ", "\xc3\xa4"},                    // ä kept whole
      {"\xe2\x80", "\xe2\x80"},                     // a cut sequence is kept as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
  EXPECT_TRUE(is_blank(" \xe2\x80\xa8 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Utf8CharsTest, DecodesOneCharacterOrOneByte) {
  EXPECT_EQ(decode_char("\xc3\xa4", 0), (std::pair<uint32_t, size_t>{0xE4, 2}));
  EXPECT_EQ(decode_char("\xf0\x9f\x98\x80", 0), (std::pair<uint32_t, size_t>{0x1F600, 4}));
  EXPECT_EQ(decode_char("\xc3", 0), (std::pair<uint32_t, size_t>{0xC3, 1}));
  EXPECT_EQ(decode_char("\xc3(", 0), (std::pair<uint32_t, size_t>{0xC3, 1}));
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));
  EXPECT_TRUE(is_white_space(0x205F));
}

}  // namespace
}  // namespace tarvon
