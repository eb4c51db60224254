// The two store reads admission makes besides the quota setting: the count
// of a namespace's jobs in one status, and a take from a token bucket.
// Dispatched on the storage variant. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.h"
#include "core/records/job.h"

namespace tarvon {

class Storage;

// Jobs of exactly `ns` (absent: the jobs without a namespace) in `status`,
// over all queues.
Result<int64_t> count_namespace_jobs(const Storage& storage, const std::optional<std::string>& ns,
                                     JobStatus status);

// Takes `cost` tokens at once from the bucket `key`; whether they were taken.
Result<bool> take_quota_tokens(const Storage& storage, std::string_view key, double max_tokens,
                               double refill_per_second, uint32_t cost);

}  // namespace tarvon
