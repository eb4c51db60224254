/*
 * Reads and writes topic and subscription documents through their field descriptions, so key names
 * and order come from those tables.
 */
#include "core/records/topic.h"

namespace tarvon {

Result<TopicEntry> TopicEntry::deserialize(std::string_view document) {
  return read_described_document<topic_entry_fields>(document, "TopicEntry", std::size(topic_entry_fields));
}

std::string write_topic_entry_document(const TopicEntry& t) { return write_described_document<topic_entry_fields>(t); }

// created_at has index 7, so the minimum is 7 + 1 = 8; an array may stop there.
Result<SubEntry> SubEntry::deserialize(std::string_view document) {
  // The array form needs the first eight values.
  return read_described_document<sub_entry_fields>(document, "SubEntry", field_index(sub_entry_fields, "created_at") + 1);
}

std::string write_sub_entry_document(const SubEntry& s) { return write_described_document<sub_entry_fields>(s); }

}  // namespace tarvon
