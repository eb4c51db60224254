/*
 * Checks the arguments in a fixed order and returns at the first broken rule, so a request that
 * breaks several is told of one only.
 */
#include "core/storage/validate_debounce.h"

namespace tarvon {

Result<std::string> validate_debounce(const EnqueueRequest& request, const DebounceOptions& options) {
  if (!request.debounce_key || request.debounce_key->empty()) {
    return fail(CoreError::config("enqueue_debounced requires a non-empty debounce_key"));
  }
  if (request.unique_key) return fail(CoreError::config(std::string(kDebouncedUniqueKeyRefusal)));
  if (options.window_ms <= 0) {
    return fail(CoreError::config("debounce window_ms must be positive, got " + std::to_string(options.window_ms)));
  }
  // window_ms is known to be positive here, so this also keeps max_wait_ms positive; equal values
  // pass, as 1000 and 1000 do.
  if (options.max_wait_ms < options.window_ms) {
    return fail(CoreError::config("debounce max_wait_ms (" + std::to_string(options.max_wait_ms) +
                                  ") must be at least window_ms (" + std::to_string(options.window_ms) + ")"));
  }
  // Zero is accepted, and an absent limit skips the check.
  if (options.max_pending && *options.max_pending < 0) {
    return fail(CoreError::config("debounce max_pending must be non-negative, got " +
                                  std::to_string(*options.max_pending)));
  }
  return *request.debounce_key;
}

}  // namespace tarvon
