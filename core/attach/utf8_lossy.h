// Text from bytes that should be UTF-8: every ill-formed sequence becomes
// one U+FFFD (the maximal-subpart rule), well-formed text passes unchanged.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvon {

std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvon
