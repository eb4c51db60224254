#include "core/storage/store.h"

#include "core/base/clock.h"

namespace tarvon {

Result<bool> Store::take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const {
  return take_tokens_at(key, max_tokens, refill_rate, cost, now_unix_ms());
}

Result<void> Store::register_worker(const WorkerRegistration& registration) const {
  return register_worker_at(registration, now_unix_ms());
}

Result<std::vector<std::string>> Store::reap_dead_workers() const { return reap_dead_workers_at(now_unix_ms()); }

}  // namespace tarvon
