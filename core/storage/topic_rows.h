// Declared topics as the SQL stores list them.
//
// Both SQL backends load `topics` rows and hand them to convert_topic_rows,
// which fixes the mode: exactly "log" is a log topic, anything else fanout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvon {

// One row of `topics` as loaded.
struct TopicRow {
  std::string name;
  std::string mode;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;
};

enum class TopicMode : uint8_t { Log, Fanout };

struct DeclaredTopic {
  std::string name;
  TopicMode mode = TopicMode::Fanout;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const DeclaredTopic&) const = default;
};

// Same length and order as `rows`; the stored mode text is dropped.
std::vector<DeclaredTopic> convert_topic_rows(const std::vector<TopicRow>& rows);

}  // namespace tarvon
