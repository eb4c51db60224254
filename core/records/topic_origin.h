// The topic a job came from, as publish fan-out writes it into the job's
// notes: {"topic": "...", "subscription": "..."}. The job stores keep the
// pair in their own columns so that backlog statistics can group by it.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>

namespace tarvon {

struct TopicOrigin {
  std::string topic;
  std::string subscription;

  bool operator==(const TopicOrigin&) const = default;
};

// The pair when `notes` is a JSON object whose "topic" and "subscription"
// members are both strings; otherwise none. Never fails.
std::optional<TopicOrigin> extract_topic_origin(const std::optional<std::string>& notes);

}  // namespace tarvon
