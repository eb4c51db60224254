/*
 * Computes jittered pauses from a failure count; the cap is one atomic shared by the whole
 * process.
 */
#include "core/base/backoff.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace tarvon {
namespace {

std::atomic<int64_t> cap_ms{kOutageMaxPause.count()};

}  // namespace

std::chrono::milliseconds outage_max_pause() { return std::chrono::milliseconds(cap_ms.load()); }

void set_outage_max_pause(std::chrono::milliseconds cap) { cap_ms.store(std::max<int64_t>(cap.count(), 1)); }

std::chrono::milliseconds outage_pause(uint32_t failures, uint64_t random) {
  const int64_t cap = cap_ms.load();
  // At most 30 doublings keep the shifted value within int64_t.
  const uint32_t doublings = std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 30);
  const int64_t full = std::min<int64_t>(kOutageFirstPause.count() << doublings, cap);
  // On the third failure, under the default cap, full is 100 << 2 = 400 and half is 200, so the
  // pause falls between 200 and 400 ms.
  const int64_t half = full / 2;
  return std::chrono::milliseconds(full - half + static_cast<int64_t>(random % static_cast<uint64_t>(half + 1)));
}

uint64_t backoff_random() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen();
}

}  // namespace tarvon
