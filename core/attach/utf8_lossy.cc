#include "core/attach/utf8_lossy.h"

#include <cstdint>

namespace tarvon {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a sequence led by `lead` takes (0: not a lead byte), and
// the range its second byte must fall in.
struct Lead {
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
};

Lead lead_of(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    if (lead.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t n = 1;  // bytes of the sequence that are well formed so far
    while (n < lead.length && i + n < bytes.size()) {
      const auto c = static_cast<uint8_t>(bytes[i + n]);
      const uint8_t low = n == 1 ? lead.low : 0x80;
      const uint8_t high = n == 1 ? lead.high : 0xBF;
      if (c < low || c > high) break;
      ++n;
    }
    if (n == lead.length) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(kReplacement);
    }
    i += n;
  }
  return out;
}

}  // namespace tarvon
