#include "core/records/periodic.h"

namespace tarvon {

Result<PeriodicEntry> PeriodicEntry::deserialize(std::string_view document) {
  // The array form may leave off `namespace`.
  return read_described_document<periodic_entry_fields>(document, "PeriodicEntry", field_index(periodic_entry_fields, "timezone") + 1);
}

std::string write_periodic_entry_document(const PeriodicEntry& p) { return write_described_document<periodic_entry_fields>(p); }

}  // namespace tarvon
