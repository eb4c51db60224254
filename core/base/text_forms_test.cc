/*
 * Compares each text form with literal expected output, since callers match these texts byte for
 * byte. The cases lean on the edges: integer limits, doubles that would invite an exponent,
 * instants before 1970 or past year 9999, and values at and over the 64-byte cut.
 */
#include "core/base/text_forms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {
namespace {

TEST(TextFormsTest, Integers) {
  EXPECT_EQ(format_i32_decimal(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(format_i32_decimal(0), "0");
  EXPECT_EQ(format_i32_decimal(2147483647), "2147483647");
  EXPECT_EQ(format_i64_decimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_i64_decimal(-7), "-7");
}

TEST(TextFormsTest, DoublesHaveNoExponent) {
  // 0.1 + 0.2 is not the double nearest 0.3, so it takes 17 significant digits to read back as
  // itself. The sum with 9.95e15 lies above 2^53, where doubles are 2 apart; it is even and so
  // exact.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1e16, "10000000000000000"},
      {0.0, "0"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {9.95e15 + 1700000000000.0, "9951700000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_text(c.v), c.text) << c.text;
  const std::string big = format_f64_text(1e300);
  EXPECT_EQ(big.find('e'), std::string::npos);
  // 10^300 is a 1 and 300 zeros, hence 301 characters; only the length and the absence of an
  // exponent are checked.
  EXPECT_EQ(big.size(), 301u);
}

TEST(TextFormsTest, Rfc3339) {
  EXPECT_EQ(format_rfc3339(1500), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(format_rfc3339(1714564800000), "2024-05-01T12:00:00+00:00");
  // Past year 9999 there is no four-digit year to write, so the raw count comes back with "ms".
  EXPECT_EQ(format_rfc3339(std::numeric_limits<int64_t>::max()), "9223372036854775807ms");
  EXPECT_EQ(format_rfc3339_with_precision(1714564800000, 3, true), "2024-05-01T12:00:00.000Z");
  // With no fraction digits the 500 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(format_rfc3339_with_precision(1500, 0, false), "1970-01-01T00:00:01+00:00");
  EXPECT_EQ(format_rfc3339_with_precision(1500, 6, true), "1970-01-01T00:00:01.500000Z");
  EXPECT_EQ(format_rfc3339_with_precision(1500, 9, false), "1970-01-01T00:00:01.500000000+00:00");
}

TEST(TextFormsTest, UnsignedDecimals) {
  struct Case {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  // Limits come in pairs, the largest accepted value and the next one up. 18446744073709551616 is
  // 2^64, which would wrap to 0 if the digits were added up unchecked. Only one '+' is stripped,
  // so "++1" fails on the second.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << "'" << c.text << "'";
}

TEST(TextFormsTest, QuotedText) {
  EXPECT_EQ(quoted_text(""), "\"\"");
  EXPECT_EQ(quoted_text("plain"), "\"plain\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(TextFormsTest, ShownText) {
  EXPECT_EQ(shown_text(""), "''");
  EXPECT_EQ(shown_text("it's a\\b"), "'it\\'s a\\\\b'");
  // The length 5 is passed because the literal holds a NUL, where a string built from the pointer
  // alone would end after "a".
  EXPECT_EQ(shown_text(std::string("a\0b\n\x7f", 5)), "'a\\x00b\\x0a\\x7f'");
  EXPECT_EQ(shown_text(std::string(64, 'x')), "'" + std::string(64, 'x') + "'");
  EXPECT_EQ(shown_text(std::string(10 << 20, 'x')), "'" + std::string(64, 'x') + "'... (10485760 bytes)");
  // A cut never splits a character: the 2-byte character at bytes 63-64 is left out whole.
  EXPECT_EQ(shown_text(std::string(63, 'x') + "\xc3\xa9z"), "'" + std::string(63, 'x') + "'... (66 bytes)");
}

}  // namespace
}  // namespace tarvon
