#include "core/records/task_log.h"

namespace tarvon {

Result<LogEntry> LogEntry::deserialize(std::string_view document) {
  // The array form may leave off `namespace`.
  return read_described_document<log_entry_fields>(document, "LogEntry", field_index(log_entry_fields, "logged_at") + 1);
}

std::string write_log_entry_document(const LogEntry& e) { return write_described_document<log_entry_fields>(e); }

}  // namespace tarvon
