#include "core/records/periodic.h"

namespace tarvon {

Result<PeriodicEntry> PeriodicEntry::deserialize(std::string_view document) {
  return read_described_document<periodic_entry_fields>(document, "PeriodicEntry", 10);
}

std::string write_periodic_entry_document(const PeriodicEntry& p) { return write_described_document<periodic_entry_fields>(p); }

}  // namespace tarvon
