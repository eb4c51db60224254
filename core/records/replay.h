// ReplayHistoryEntry: one replay of a job, a new job enqueued with the
// payload of an existing one.
//
// The SQL stores keep it as a row of `replay_history`; the Redis store as
// one JSON document. The storage operation that writes it sets `id`
// (UUIDv7) and `replayed_at` (now).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct ReplayHistoryEntry {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  int64_t replayed_at = 0;
  std::optional<std::string> original_result;  // bytes
  std::optional<std::string> replay_result;    // bytes
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  bool operator==(const ReplayHistoryEntry&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<ReplayHistoryEntry> replay_entry_fields[] = {
    {"id", &ReplayHistoryEntry::id},
    {"original_job_id", &ReplayHistoryEntry::original_job_id},
    {"replay_job_id", &ReplayHistoryEntry::replay_job_id},
    {"replayed_at", &ReplayHistoryEntry::replayed_at},
    {"original_result", &ReplayHistoryEntry::original_result, FieldKind::Bytes},
    {"replay_result", &ReplayHistoryEntry::replay_result, FieldKind::Bytes},
    {"original_error", &ReplayHistoryEntry::original_error},
    {"replay_error", &ReplayHistoryEntry::replay_error},
};

// The array form needs all eight values; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<ReplayHistoryEntry>{"ReplayHistoryEntry", replay_entry_fields};

}  // namespace tarvon
