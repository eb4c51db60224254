// JobError: one entry of a job's error history, one per failed attempt.
//
// The SQL stores keep it as a row of `job_errors`; the Redis store keeps a
// job's entries as a list of these JSON documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct JobError {
  std::string id;  // UUIDv7, made when the error is recorded
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;  // ms since the Unix epoch

  bool operator==(const JobError&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<JobError> job_error_fields[] = {
    {"id", &JobError::id},
    {"job_id", &JobError::job_id},
    {"attempt", &JobError::attempt},
    {"error", &JobError::error},
    {"failed_at", &JobError::failed_at},
};

// The compact document, keys in declaration order. Every key is required;
// CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<JobError>{"JobError", job_error_fields};

}  // namespace tarvon
