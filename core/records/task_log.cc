#include "core/records/task_log.h"

namespace tarvon {

Result<LogEntry> LogEntry::deserialize(std::string_view document) {
  return read_described_document<log_entry_fields>(document, "LogEntry", 7);
}

std::string write_log_entry_document(const LogEntry& e) { return write_described_document<log_entry_fields>(e); }

}  // namespace tarvon
