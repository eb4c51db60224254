// Two small text rules shared across the engine: the keyset-paging cursor
// that listing calls take from Python, and the literal pieces of a NATS
// subject template. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon {

// "{sort key}:{id}": a non-negative signed 64-bit decimal (an optional '+'
// or '-' sign), a ':' and a non-empty id, which may itself hold ':'.
// CoreError::Other "invalid cursor: {cursor}" otherwise, the cursor shown
// as named_text shows a value (cut past 64 bytes).
Result<std::pair<int64_t, std::string>> parse_page_cursor(std::string_view cursor);

// Appends `literal` to `pieces` unless it holds white space, a control
// character, '*' or '>'; then the error text is "subject must not contain
// {c}", with the first such character as a quoted character literal
// (' ', '*', '\t', '\u{85}'). An empty literal appends nothing.
std::expected<void, std::string> push_subject_literal(std::vector<std::string>& pieces, std::string_view literal);

}  // namespace tarvon
