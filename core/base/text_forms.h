// The text forms of numbers, instants and quoted values that keys, command
// and script arguments and a few messages carry. Keys and arguments are
// compared byte for byte and scripts read the numbers back, so every writer
// uses these.
// None can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

// Decimal digits, "-" for negatives, no leading zeros ("0" for zero).
std::string format_i32_decimal(int32_t v);
std::string format_i64_decimal(int64_t v);
// The shortest decimal text that reads back as `v`, never in exponent form;
// a whole number has no fraction and no "." (1e16 is a 1 and sixteen zeros).
std::string format_f64_text(double v);

// An instant of `ms` milliseconds since the epoch as RFC 3339 in UTC with
// the offset "+00:00" and the fraction written only when it is not zero
// (1500 -> 1970-01-01T00:00:01.500+00:00). An instant outside years
// 0000..9999 is written as its milliseconds followed by "ms".
std::string format_rfc3339(int64_t ms);
// The same with exactly `digits` fraction digits (0, 3, 6 or 9; others are
// taken as 9) and the offset as "Z" when `use_z` is set.
std::string format_rfc3339_with_precision(int64_t ms, int digits, bool use_z);

// An unsigned decimal read the way stored and configured counts are read:
// one optional leading '+', then one or more digits and nothing else (no
// white space), worth at most `max`; none otherwise.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max = UINT64_MAX);

// `s` between quotation marks, with each quotation mark and backslash in it
// escaped by a backslash, as messages quote a value they name.
std::string quoted_text(std::string_view s);

// `s` as a message shows a value it refuses: between single quotes, each
// single quote and backslash escaped by a backslash and each control
// character written \xNN; a value over 64 bytes is cut there (never inside
// a UTF-8 sequence) and followed by "... (N bytes)", so that no message
// carries a long value whole.
std::string shown_text(std::string_view s);

// The cut every message's quoting of a value makes (shown_text's, and the
// double-quoted forms' of the settings' messages): the first 64 bytes of
// `s` (never cut inside a UTF-8 sequence), and what follows them in the
// message, "... (N bytes)" when `s` was cut, else nothing.
struct ShownCut {
  std::string_view shown;
  std::string after;
};
ShownCut shown_cut(std::string_view s);

// `s` as a message names a value it expects to be plain (an id, a host):
// as it is when shown_text would only put quotes around it, else in
// shown_text's form, so that a long or odd value is still cut and escaped.
std::string named_text(std::string_view s);

}  // namespace tarvon
