// Declared topics as the SQL stores list them.
//
// Every store reads a topic as its name (the key it is kept under) and its
// TopicEntry, and hands them to declared_topic, which fixes the mode: exactly
// "log" is a log topic, anything else fanout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/topic.h"

namespace tarvon {

// One row of `topics` as loaded: the topic's name and its entry.
using TopicRow = std::pair<std::string, TopicEntry>;

enum class TopicMode : uint8_t { Log, Fanout };

struct DeclaredTopic {
  std::string name;
  TopicMode mode = TopicMode::Fanout;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const DeclaredTopic&) const = default;
};

// The stored mode text is dropped.
DeclaredTopic declared_topic(std::string name, const TopicEntry& entry);

// Same length and order as `rows`.
std::vector<DeclaredTopic> convert_topic_rows(const std::vector<TopicRow>& rows);

}  // namespace tarvon
