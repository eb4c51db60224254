// What one poll round may claim, decided before the store is asked.
//
// Batch mode (one claim call for several jobs, one execution-claim call for
// the batch) when a batch size above 1 is configured, or when none is and
// the store claims in batches by default (its batch_claims capability, as
// Redis has); single mode (one job per round) otherwise:
//
//   batch size   store                 mode     claim limit
//   absent       batches by default    batch    min(free slots, 8)
//   absent       single by default     single   1
//   0 or 1       any                single   1
//   n >= 2       any                batch    min(free slots, n)
//
// then never more than max_in_flight minus the jobs in flight. Free slots
// are the jobs the dispatch channel can still take without waiting.
//
// The paused-queue cache is refreshed from the store when more than 1 s
// (monotonic) has passed since its last refresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvon {

inline constexpr uint64_t kDefaultRedisBatch = 8;
inline constexpr int64_t kPausedRefreshMs = 1000;

bool use_batch_claims(std::optional<uint64_t> batch_size, bool batch_by_default);

// The claim limit of a batch round; none when the round may claim nothing
// (no free slot, or max_in_flight reached).
std::optional<uint64_t> batch_claim_limit(std::optional<uint64_t> batch_size, bool batch_by_default, size_t free_slots,
                                          std::optional<uint64_t> max_in_flight, size_t in_flight);

// Whether a single round may claim its one job.
bool single_round_may_claim(size_t free_slots, std::optional<uint64_t> max_in_flight, size_t in_flight);

// More than kPausedRefreshMs since the refresh (a clock that went back is
// not due).
bool paused_refresh_due(int64_t refreshed_at_mono_ms, int64_t now_mono_ms);

// The queues in their order without the paused ones.
std::vector<std::string> active_queues(const std::vector<std::string>& queues,
                                       const std::unordered_set<std::string>& paused);

}  // namespace tarvon
