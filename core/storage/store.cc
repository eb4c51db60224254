/*
 * Fills in the current wall clock, in milliseconds, for token requests that name no time.
 */
#include "core/storage/store.h"

#include "core/base/clock.h"

namespace tarvon {

Result<bool> Store::take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const {
  return take_tokens_at(key, max_tokens, refill_rate, cost, now_unix_ms());
}

}  // namespace tarvon
