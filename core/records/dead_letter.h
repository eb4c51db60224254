// DeadJobEntry: one entry of the dead-letter queue, a copy of a job taken
// when it failed for good or was shed.
//
// The SQL stores keep it as a row of `dead_letter`; the Redis store keeps
// each entry as one JSON document. How an entry is built from a job lives in
// core/storage/dead_letter_entry.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct DeadJobEntry {
  std::string id;  // UUIDv7, new for every entry
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  std::string payload;  // bytes, unchanged from the job
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;  // ms since the Unix epoch
  // The job's metadata, or the metadata the maker supplied in its place.
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;  // `namespace`; absent means the default scope
  // How many times the lineage was already re-enqueued from the queue.
  int32_t dlq_retry_count = 0;
  bool shed = false;
  std::optional<std::string> origin_job_id;
  // The job's own metadata when `metadata` holds supplied metadata.
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;

  bool operator==(const DeadJobEntry&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<DeadJobEntry> dead_job_entry_fields[] = {
    {"id", &DeadJobEntry::id},
    {"original_job_id", &DeadJobEntry::original_job_id},
    {"queue", &DeadJobEntry::queue},
    {"task_name", &DeadJobEntry::task_name},
    {"payload", &DeadJobEntry::payload, FieldKind::Bytes},
    {"error", &DeadJobEntry::error},
    {"retry_count", &DeadJobEntry::retry_count},
    {"failed_at", &DeadJobEntry::failed_at},
    {"metadata", &DeadJobEntry::metadata},
    {"notes", &DeadJobEntry::notes},
    {"priority", &DeadJobEntry::priority},
    {"max_retries", &DeadJobEntry::max_retries},
    {"timeout_ms", &DeadJobEntry::timeout_ms},
    {"result_ttl_ms", &DeadJobEntry::result_ttl_ms},
    {"namespace", &DeadJobEntry::ns},
    {"dlq_retry_count", &DeadJobEntry::dlq_retry_count, Presence::Default},
    {"shed", &DeadJobEntry::shed, Presence::Default},
    {"origin_job_id", &DeadJobEntry::origin_job_id},
    {"job_metadata", &DeadJobEntry::job_metadata},
    {"enqueued_by", &DeadJobEntry::enqueued_by},
};

// The compact document: all twenty keys in declaration order, absent values
// as null, the payload as an array of byte values. The array form needs the
// first fourteen values; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<DeadJobEntry>{
    "DeadJobEntry", dead_job_entry_fields, "result_ttl_ms"};

}  // namespace tarvon
