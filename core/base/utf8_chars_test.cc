/*
 * Checks trimming, word comparison, decoding and validation against tables of literal byte
 * sequences, malformed ones included. Decoding and validation need separate cases because
 * decode_char accepts overlong and surrogate sequences that is_well_formed_utf8 refuses.
 */
#include "core/base/utf8_chars.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvon {
namespace {

TEST(Utf8CharsTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  // For "a\x85" the backward step passes the continuation byte and lands on 'a', which decodes to
  // 1 byte rather than the 2 spanned, so trimming stops. The literal "\x85" "a\xa0" is split
  // because a hex escape would otherwise swallow the 'a'.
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
      {"\xe3\x80", "\xe3\x80"},
      {"  ", ""},
      {"\u2003 a b \u0085", "a b"},
      {"\u200b2", "\u200b2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
  EXPECT_TRUE(is_blank(" \xe2\x80\xa8 "));
  EXPECT_FALSE(is_blank(" . "));
}

// Lengths are compared first, so "nanx" and "inf " fail before any byte is read. Lowering applies
// to the first argument alone, which makes the argument order matter.
TEST(Utf8CharsTest, ComparesWithALowerCaseWordIgnoringAsciiCapitals) {
  struct Case {
    std::string_view text;
    std::string_view lower;
    bool want;
  };
  const Case cases[] = {
      {"inf", "inf", true},        {"INFinity", "infinity", true}, {"%2E", "%2e", true},
      {"NaN", "nan", true},        {"", "", true},                 {"nan", "NAN", false},  // the word is lower case
      {"na", "nan", false},        {"nanx", "nan", false},         {"\xc3\x84", "\xc3\xa4", false},  // ASCII only
      {"inf ", "inf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equals_ascii_lowercase(c.text, c.lower), c.want) << c.text << " / " << c.lower;
}

TEST(Utf8CharsTest, DecodesOneCharacterOrOneByte) {
  // The lead byte 0xC3 gives 3 and the continuation 0xA4 gives 0x24, so (3 << 6) | 0x24 is 0xE4.
  EXPECT_EQ(decode_char("\xc3\xa4", 0), (std::pair<uint32_t, size_t>{0xE4, 2}));
  EXPECT_EQ(decode_char("\xf0\x9f\x98\x80", 0), (std::pair<uint32_t, size_t>{0x1F600, 4}));
  // Length 1 is what tells this raw byte from a real U+00C3, which takes two bytes.
  EXPECT_EQ(decode_char("\xc3", 0), (std::pair<uint32_t, size_t>{0xC3, 1}));
  EXPECT_EQ(decode_char("\xc3(", 0), (std::pair<uint32_t, size_t>{0xC3, 1}));
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));
  EXPECT_TRUE(is_white_space(0x205F));
}

TEST(Utf8CharsTest, WellFormedUtf8RefusesEveryMalformedSequence) {
  struct Case {
    std::string_view text;
    bool well_formed;
  };
  // The overlong '/' decodes to 0x2F with length 3 and is refused only because three-byte forms
  // must reach 0x800.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xF4\x8F\xBF\xBF", true},                              // U+10FFFF
      {"\x80", false},                                          // stray continuation
      {"\xC3", false},                                          // cut short
      {"\xE2\x82", false},
      {"\xC3\x28", false},                                      // missing continuation
      {"\xC0\x80", false},                                      // overlong NUL
      {"\xE0\x80\xAF", false},                                  // overlong '/'
      {"\xED\xA0\x80", false},                                  // surrogate
      {"\xF4\x90\x80\x80", false},                              // above U+10FFFF
      {"\xFF", false},
  };
  // PrintToString escapes the malformed bytes, so a failure message stays readable.
  for (const Case& c : cases) EXPECT_EQ(is_well_formed_utf8(c.text), c.well_formed) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tarvon
