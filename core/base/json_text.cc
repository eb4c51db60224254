#include "core/base/json_text.h"

namespace tarvon {

nlohmann::json parse_json_text(std::string_view text) {
  // A raw NUL is nowhere valid in JSON text (inside strings it must be
  // escaped), and a byte-order mark is not JSON white space.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tarvon
