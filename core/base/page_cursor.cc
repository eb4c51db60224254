#include "core/base/page_cursor.h"

#include <charconv>

namespace tarvon {

Result<PageCursor> parse_page_cursor(std::string_view text) {
  const auto refuse = [&] { return fail(CoreError::other("invalid cursor: " + std::string(text))); };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view number = text.substr(0, colon);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return refuse();
  // Read the digits as the magnitude of a negative number so that both signs
  // reach the full int64 range before the sign rule is applied.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (ec != std::errc() || end != number.data() + number.size()) return refuse();
  if (negative && magnitude != 0) return refuse();
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return refuse();
  std::string_view id = text.substr(colon + 1);
  if (id.empty()) return refuse();
  return PageCursor{static_cast<int64_t>(magnitude), std::string(id)};
}

std::string page_cursor_text(int64_t key, std::string_view id) {
  return std::to_string(key) + ":" + std::string(id);
}

}  // namespace tarvon
