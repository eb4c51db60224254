#include "core/storage/topic_rows.h"

namespace tarvon {

std::vector<DeclaredTopic> convert_topic_rows(const std::vector<TopicRow>& rows) {
  std::vector<DeclaredTopic> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row.name, row.mode == "log" ? TopicMode::Log : TopicMode::Fanout, row.retention_ms,
                   row.created_at});
  }
  return out;
}

}  // namespace tarvon
