/*
 * Turns integers, doubles, instants and quoted values into text, and reads unsigned decimals. Both
 * RFC 3339 writers check the year range first, then split the instant with to_civil and join the
 * fields with write; they differ in how they choose the fraction digits and the offset. shown_cut
 * decides how much of a value appears, shown_text escapes that part and appends the note of the
 * cut, and named_text starts from shown_text's result.
 */
#include "core/base/text_forms.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace tarvon {
namespace {

// Years 0000..9999 in milliseconds since the epoch.
constexpr int64_t kMinMs = -62167219200000;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxMs = 253402300799999;  // 9999-12-31T23:59:59.999Z

struct Civil {
  int year;
  unsigned month, day, hour, minute, second, millis;
};

Civil to_civil(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // floor rounds toward the past, so the time of day is not negative before 1970: -1 ms gives day
  // -1 (1969-12-31) and 23:59:59.999, where truncation would give day 0 and -1 ms.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  return Civil{static_cast<int>(ymd.year()),        static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),    static_cast<unsigned>(tod.hours().count()),
               static_cast<unsigned>(tod.minutes().count()), static_cast<unsigned>(tod.seconds().count()),
               static_cast<unsigned>(tod.subseconds().count())};
}

// `digits` must be 0 or at least 3, as both callers ensure: 1 or 2 would make digits - 3 negative,
// a huge count once cast to size_t. With 9 digits and 500 ms, ".500" gets six zeros.
std::string write(const Civil& c, int digits, const char* offset) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (digits > 0) {
    // Milliseconds are exact to three digits; further digits are zeros.
    n = std::snprintf(buf, sizeof buf, ".%03u", c.millis);
    out.append(buf, static_cast<size_t>(n));
    out.append(static_cast<size_t>(digits - 3), '0');
  }
  out += offset;
  return out;
}

}  // namespace

std::string format_i32_decimal(int32_t v) { return std::to_string(v); }

std::string format_i64_decimal(int64_t v) { return std::to_string(v); }

std::string format_f64_text(double v) {
  // Fixed form can be long: the largest double has 309 integer digits and the smallest need over
  // 320 places after the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string format_rfc3339(int64_t ms) {
  if (ms < kMinMs || ms > kMaxMs) return std::to_string(ms) + "ms";
  const Civil c = to_civil(ms);
  return write(c, c.millis == 0 ? 0 : 3, "+00:00");
}

std::string format_rfc3339_with_precision(int64_t ms, int digits, bool use_z) {
  if (ms < kMinMs || ms > kMaxMs) return std::to_string(ms) + "ms";
  if (digits != 0 && digits != 3 && digits != 6) digits = 9;
  return write(to_civil(ms), digits, use_z ? "Z" : "+00:00");
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Control characters pass through as they are here, unlike in shown_text.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ShownCut shown_cut(std::string_view s) {
  constexpr size_t kShownBytes = 64;
  if (s.size() <= kShownBytes) return {s, ""};
  // s[end] is the first byte left out, and exists because s is longer than 64 bytes. While it is a
  // continuation byte (10xxxxxx) the cut would split a character, so it moves back to the lead
  // byte.
  size_t end = kShownBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return {s.substr(0, end), "... (" + std::to_string(s.size()) + " bytes)"};
}

std::string shown_text(std::string_view s) {
  const ShownCut cut = shown_cut(s);
  std::string out = "'";
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 where char is signed; UTF-8
  // text stays readable.
  for (unsigned char c : cut.shown) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  out += cut.after;
  return out;
}

std::string named_text(std::string_view s) {
  std::string shown = shown_text(s);
  if (shown.size() == s.size() + 2) return std::string(s);  // only the quotes were added
  return shown;
}

}  // namespace tarvon
