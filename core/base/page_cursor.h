// The keyset-paging cursor that listing calls accept from Python: a
// non-negative decimal sort key, a ':' and the id of the last row of the
// previous page. The listing that receives it decides what the key is
// (created_at, completed_at, failed_at).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/core_error.h"

namespace tarvon {

struct PageCursor {
  int64_t key = 0;
  std::string id;

  bool operator==(const PageCursor&) const = default;
};

// Splits `text` at its first ':'; before it an optional '+' or '-' and at
// least one digit, fitting int64 and not negative; after it a non-empty id
// taken whole (further colons included). Anything else fails with
// CoreError::Other "invalid cursor: {text}".
Result<PageCursor> parse_page_cursor(std::string_view text);

// "{key}:{id}": the cursor of a row.
std::string page_cursor_text(int64_t key, std::string_view id);

}  // namespace tarvon
