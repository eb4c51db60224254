/*
 * Converts periodic tasks to and from stored JSON, reporting read faults as Redis errors.
 */
#include "core/storage/redis/records/record_documents.h"

namespace tarvon {

Result<PeriodicEntry> decode_periodic_entry(std::string_view document) {
  auto entry = read_record<PeriodicEntry>(document);
  // The reader's text follows the prefix, so a missing field is still named.
  if (!entry) return fail(CoreError::redis("malformed periodic task document: " + entry.error().text()));
  return entry;
}

std::string encode_periodic_entry(const PeriodicEntry& entry) { return write_record(entry); }

}  // namespace tarvon
