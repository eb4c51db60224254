// The task-metric write of result handling: one task_metrics row per
// finished run (task, job, wall time, memory, succeeded, namespace),
// stamped with the wall clock at the write.
//
// Lives beside the scheduler until the storage front carries the operation
// itself; it reaches the backend through the same statement catalogue the
// batch completion uses for its metric rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/core_error.h"

namespace tarvon {

class Storage;

Result<void> store_record_metric(const Storage& store, const std::string& task_name, const std::string& job_id,
                                 int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                                 const std::optional<std::string>& ns);

}  // namespace tarvon
