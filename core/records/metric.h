// MetricEntry: one measured run of a job, recorded by the result handler
// when a run succeeds or fails.
//
// The SQL stores keep it as a row of `task_metrics`; the Redis store as one
// JSON document. The storage operation that writes it sets `id` (UUIDv7)
// and `recorded_at` (now).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct MetricEntry {
  std::string id;
  std::string task_name;
  std::string job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = false;
  int64_t recorded_at = 0;
  std::optional<std::string> ns;  // `namespace`; absent: the default scope

  bool operator==(const MetricEntry&) const = default;
};

// The description: document keys and task_metrics columns, in order.
inline constexpr RecordField<MetricEntry> metric_entry_fields[] = {
    {"id", &MetricEntry::id},
    {"task_name", &MetricEntry::task_name},
    {"job_id", &MetricEntry::job_id},
    {"wall_time_ns", &MetricEntry::wall_time_ns},
    {"memory_bytes", &MetricEntry::memory_bytes},
    {"succeeded", &MetricEntry::succeeded},
    {"recorded_at", &MetricEntry::recorded_at},
    {"namespace", &MetricEntry::ns},
};

// The array form may leave off `namespace`; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<MetricEntry>{"MetricEntry", metric_entry_fields, "recorded_at"};

}  // namespace tarvon
