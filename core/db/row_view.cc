#include "core/db/row_view.h"

#include <limits>

namespace tarvon::db {

Result<int32_t> narrow_int32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return fail(CoreError::storage("value " + std::to_string(v) + " does not fit a 32-bit integer"));
  }
  return static_cast<int32_t>(v);
}

}  // namespace tarvon::db
