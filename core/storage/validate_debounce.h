// The argument check every store's debounced enqueue runs before it touches
// the store. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/storage/enqueue_request.h"

namespace tarvon {

// The refusal of a debounced enqueue that names a unique key: a window's
// job is whichever job the burst slid, so it cannot be one key's holder;
// the pair is refused before anything is written, on every store.
inline constexpr std::string_view kDebouncedUniqueKeyRefusal =
    "debounce_key and unique_key cannot be combined: a debounced job holds no unique key";

// A copy of the request's debounce key, or CoreError::Config naming the
// first rule broken: the key is non-empty, no unique key beside it,
// window_ms positive, max_wait_ms at least window_ms, max_pending (when
// given) not negative.
Result<std::string> validate_debounce(const EnqueueRequest& request, const DebounceOptions& options);

}  // namespace tarvon
