#include "python/py_queue/queue_checks.h"

#include "python/py/checks.h"

namespace tarvon::py {

// The store's own options and URL are the backend's to check
// (core/storage/store_options.h), once the backend is chosen.
std::optional<std::string> queue_args_fault(const QueueArgs& a) {
  if (auto fault = name_fault(a.ns.value_or(""), "namespace", EmptyName::Allowed)) return fault;
  if (a.pool_size && *a.pool_size == 0) return "pool_size must be at least 1, got 0";
  if (a.scheduler_poll_interval_ms == 0) return "scheduler_poll_interval_ms must be at least 1, got 0";
  return std::nullopt;
}

}  // namespace tarvon::py
