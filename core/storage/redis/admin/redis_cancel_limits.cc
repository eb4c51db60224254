/*
 * Keeps the hold in one process-wide atomic, which threads may read while another replaces it.
 */
#include "core/storage/redis/admin/redis_cancel_limits.h"

#include <atomic>

namespace tarvon {
namespace {

std::atomic<int64_t> hold_ms{kCancelHoldMs};

}  // namespace

// Relaxed order suffices: no other data is published through this value.
int64_t cancel_hold_ms() { return hold_ms.load(std::memory_order_relaxed); }

void set_cancel_hold_ms(int64_t ms) { hold_ms.store(ms > 0 ? ms : kCancelHoldMs, std::memory_order_relaxed); }

}  // namespace tarvon
