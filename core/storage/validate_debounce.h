// The argument check every store's debounced enqueue runs before it touches
// the store. Pure; any thread.
#pragma once

#include <string>

#include "core/base/core_error.h"
#include "core/storage/enqueue_request.h"

namespace tarvon {

// A copy of the request's debounce key, or CoreError::Config naming the
// first rule broken: the key is non-empty, window_ms positive, max_wait_ms
// at least window_ms, max_pending (when given) not negative.
Result<std::string> validate_debounce(const EnqueueRequest& request, const DebounceOptions& options);

}  // namespace tarvon
