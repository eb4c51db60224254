/*
 * Pure arithmetic and filtering for a poll round: the caller passes in its settings, counts and
 * clock readings, and nothing here keeps state or calls the store. A limit that is returned is at
 * least 1, as "claim nothing" is an empty optional.
 */
#include "core/scheduler/poll_plan.h"

#include <algorithm>

#include "core/base/clock.h"

namespace tarvon {

bool use_batch_claims(std::optional<uint64_t> batch_size, bool batch_by_default) {
  return batch_size ? *batch_size > 1 : batch_by_default;
}

std::optional<uint64_t> batch_claim_limit(std::optional<uint64_t> batch_size, bool batch_by_default, size_t free_slots,
                                          std::optional<uint64_t> max_in_flight, size_t in_flight) {
  if (free_slots == 0) return std::nullopt;
  uint64_t limit = 1;
  if (use_batch_claims(batch_size, batch_by_default)) {
    // A batch size present here is at least 2, so the limit cannot become 0.
    limit = std::min<uint64_t>(free_slots, batch_size ? *batch_size : kDefaultRedisBatch);
  }
  if (max_in_flight) {
    // Must come before the subtraction, which is unsigned: 4 - 6 would wrap to a huge number and
    // lift the cap.
    if (in_flight >= *max_in_flight) return std::nullopt;
    limit = std::min<uint64_t>(limit, *max_in_flight - in_flight);
  }
  return limit;
}

bool single_round_may_claim(size_t free_slots, std::optional<uint64_t> max_in_flight, size_t in_flight) {
  if (max_in_flight && in_flight >= *max_in_flight) return false;
  return free_slots > 0;
}

bool paused_refresh_due(int64_t refreshed_at_mono_ms, int64_t now_mono_ms) {
  return sat_sub(now_mono_ms, refreshed_at_mono_ms) > kPausedRefreshMs;
}

// Works for any set of names: the poller also passes the queues its gates hold.
std::vector<std::string> active_queues(const std::vector<std::string>& queues,
                                       const std::unordered_set<std::string>& paused) {
  if (paused.empty()) return queues;
  std::vector<std::string> out;
  for (const auto& q : queues) {
    if (!paused.contains(q)) out.push_back(q);
  }
  return out;
}

}  // namespace tarvon
