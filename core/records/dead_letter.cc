/*
 * Turns a DeadJobEntry into its JSON document and back, both ways driven by dead_job_entry_fields,
 * so a field added there reaches reader and writer together.
 */
#include "core/records/dead_letter.h"

namespace tarvon {

Result<DeadJobEntry> DeadJobEntry::deserialize(std::string_view document) {
  // The array form may end after `result_ttl_ms`.
  return read_described_document<dead_job_entry_fields>(document, "DeadJobEntry",
                                                        field_index(dead_job_entry_fields, "result_ttl_ms") + 1);
}

std::string write_dead_job_entry_document(const DeadJobEntry& e) {
  return write_described_document<dead_job_entry_fields>(e);
}

}  // namespace tarvon
