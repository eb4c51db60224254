/*
 * Converts stored topic rows to declared topics, one per row in the same order.
 */
#include "core/storage/topic_rows.h"

namespace tarvon {

DeclaredTopic declared_topic(std::string name, const TopicEntry& entry) {
  // Any text but "log", even "LOG" or an empty one, becomes Fanout.
  return {std::move(name), entry.mode == "log" ? TopicMode::Log : TopicMode::Fanout, entry.retention_ms,
          entry.created_at};
}

std::vector<DeclaredTopic> convert_topic_rows(const std::vector<TopicRow>& rows) {
  std::vector<DeclaredTopic> out;
  out.reserve(rows.size());
  for (const auto& [name, entry] : rows) out.push_back(declared_topic(name, entry));
  return out;
}

}  // namespace tarvon
