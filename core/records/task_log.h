// LogEntry: one structured log line a task wrote about its job.
//
// The SQL stores keep it as a row of `task_logs`; the Redis store as one
// JSON document. The storage operation that writes it sets `id` (UUIDv7)
// and `logged_at` (now).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct LogEntry {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;  // as the task gave it; not restricted
  std::string message;
  std::optional<std::string> extra;
  int64_t logged_at = 0;
  std::optional<std::string> ns;  // `namespace`; absent: the default scope

  bool operator==(const LogEntry&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<LogEntry> log_entry_fields[] = {
    {"id", &LogEntry::id},
    {"job_id", &LogEntry::job_id},
    {"task_name", &LogEntry::task_name},
    {"level", &LogEntry::level},
    {"message", &LogEntry::message},
    {"extra", &LogEntry::extra},
    {"logged_at", &LogEntry::logged_at},
    {"namespace", &LogEntry::ns},
};

// The array form may leave off `namespace`; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<LogEntry>{"LogEntry", log_entry_fields, "logged_at"};

}  // namespace tarvon
