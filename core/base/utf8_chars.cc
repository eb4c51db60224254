#include "core/base/utf8_chars.h"

namespace tarvon {

std::pair<uint32_t, size_t> decode_char(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return {c, 1};
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, n};
}

bool is_well_formed_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      min = 0x10000;
    } else {
      return false;
    }
    const auto [cp, len] = decode_char(s, i);
    if (len != n || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_control(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool equals_ascii_lowercase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

namespace {

// White space only as a whole character: a stray byte 0x85 or 0xA0 is not
// the character of that number.
bool white_space_at(std::pair<uint32_t, size_t> ch) {
  return is_white_space(ch.first) && (ch.first < 0x80 || ch.second > 1);
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  // Leading: walk forward character by character.
  size_t begin = 0;
  while (begin < s.size()) {
    const auto ch = decode_char(s, begin);
    if (!white_space_at(ch)) break;
    begin += ch.second;
  }
  // Trailing: find the start of each last character by stepping back over
  // continuation bytes, then check that it decodes to exactly that span.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto ch = decode_char(s, start);
    // Not one whole character (a stray continuation byte): no white space.
    if (start + ch.second != end || !white_space_at(ch)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tarvon
