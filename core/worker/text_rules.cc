/*
 * Splits a paging cursor into its sort key and id, and checks subject text before storing it, each
 * stopping at the first bad character and returning the error as a value.
 */
#include "core/worker/text_rules.h"

#include <cstdio>

#include "core/base/text_forms.h"
#include "core/base/utf8_chars.h"

namespace tarvon {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A refused character as a quoted character literal.
std::string char_literal(uint32_t cp) {
  switch (cp) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case 0: return "'\\0'";
    default: break;
  }
  if (cp >= 0x20 && cp < 0x7F) return std::string("'") + static_cast<char>(cp) + "'";
  // The longest form has eight hex digits: 14 characters and the terminator, so 24 bytes hold any
  // code point.
  char buf[24];
  std::snprintf(buf, sizeof buf, "'\\u{%x}'", static_cast<unsigned>(cp));
  return buf;
}

}  // namespace

Result<std::pair<int64_t, std::string>> parse_page_cursor(std::string_view cursor) {
  auto invalid = [&] { return fail(CoreError::other("invalid cursor: " + named_text(cursor))); };
  size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view num = cursor.substr(0, colon);
  std::string_view id = cursor.substr(colon + 1);
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    // One sign at most comes off, so the '-' in "+-1" meets the digit loop and is refused.
    num.remove_prefix(1);
  }
  if (num.empty() || id.empty()) return invalid();
  uint64_t mag = 0;
  for (char c : num) {
    if (!is_digit(c)) return invalid();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so mag stays within INT64_MAX. At mag 922337203685477580 a next
    // digit 7 gives the limit 922337203685477580 and passes; 8 gives 922337203685477579 and is
    // refused.
    if (mag > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return invalid();
    mag = mag * 10 + d;
  }
  // -0 is zero; any other negative sort key is refused.
  if (negative && mag != 0) return invalid();
  return std::make_pair(static_cast<int64_t>(mag), std::string(id));
}

std::expected<void, std::string> push_subject_literal(std::vector<std::string>& pieces, std::string_view literal) {
  if (literal.empty()) return {};
  for (size_t i = 0; i < literal.size();) {
    auto [cp, len] = decode_char(literal, i);
    if (is_white_space(cp) || is_control(cp) || cp == '*' || cp == '>') {
      return std::unexpected("subject must not contain " + char_literal(cp));
    }
    i += len;
  }
  // Reached only after the whole scan, so a refused literal leaves pieces untouched.
  pieces.emplace_back(literal);
  return {};
}

}  // namespace tarvon
