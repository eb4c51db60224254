#include "core/storage/store.h"

#include "core/base/clock.h"

namespace tarvon {

Result<bool> Store::take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const {
  return take_tokens_at(key, max_tokens, refill_rate, cost, now_unix_ms());
}

Result<bool> Store::acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return acquire_lock_at(lock_name, owner_id, ttl_ms, now_unix_ms());
}

Result<bool> Store::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return extend_lock_at(lock_name, owner_id, ttl_ms, now_unix_ms());
}

}  // namespace tarvon
