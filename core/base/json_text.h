// nlohmann-json's reader held to the JSON grammar for a whole text.
//
// Alone, nlohmann takes a NUL byte for the end of its input and steps over
// a leading byte-order mark, so "{}" followed by a NUL and anything at all
// would pass as an object. Code that decides from outside text whether it
// "is a JSON object" (job metadata and notes) reads it through here. Pure;
// any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvon {

// The value of a text that is exactly one JSON value with optional JSON
// white space around it; otherwise a discarded value (is_discarded()).
// Never throws.
nlohmann::json parse_json_text(std::string_view text);

}  // namespace tarvon
