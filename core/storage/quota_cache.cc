#include "core/storage/quota_cache.h"

#include <utility>

namespace tarvon {

std::optional<SharedQuota> QuotaCache::fresh(const std::optional<std::string>& ns) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = entries_.find(ns);
  if (it == entries_.end()) return std::nullopt;
  const int64_t now = clock_.monotonic_ms();
  // A clock that reads earlier than the stamp cannot tell the age; the
  // entry is taken as fresh.
  if (now < it->second.stored_at || sat_sub(now, it->second.stored_at) < kQuotaCacheLifetimeMs) {
    return it->second.quota;
  }
  return std::nullopt;
}

void QuotaCache::store(const std::optional<std::string>& ns, SharedQuota quota) {
  const int64_t now = clock_.monotonic_ms();
  std::lock_guard<std::mutex> lock(mu_);
  entries_[ns] = Entry{now, std::move(quota)};
}

}  // namespace tarvon
