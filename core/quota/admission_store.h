// The count admission compares with a quota's max_pending: the jobs of one
// namespace in one status. Dispatched on the storage variant (the store's
// own count_queue_jobs takes its place once the stores have it).
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/records/job.h"

namespace tarvon {

class Storage;

// Jobs of exactly `ns` (absent: the jobs without a namespace) in `status`,
// over all queues.
Result<int64_t> count_namespace_jobs(const Storage& storage, const std::optional<std::string>& ns,
                                     JobStatus status);

}  // namespace tarvon
