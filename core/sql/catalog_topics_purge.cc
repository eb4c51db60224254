#include "core/sql/catalog_topics_purge.h"

#include <set>

namespace tarvon::sql {

std::map<std::string, std::string> topic_purge_bounds(const std::vector<TopicCursorRow>& rows) {
  std::map<std::string, std::string> bounds;
  std::set<std::string> unbounded;
  for (const auto& [topic, cursor] : rows) {
    if (unbounded.contains(topic)) continue;
    if (!cursor) {
      unbounded.insert(topic);
      bounds.erase(topic);
      continue;
    }
    auto [it, inserted] = bounds.try_emplace(topic, *cursor);
    // std::string orders by unsigned bytes, the order the store compares ids in.
    if (!inserted && *cursor < it->second) it->second = *cursor;
  }
  return bounds;
}

}  // namespace tarvon::sql
