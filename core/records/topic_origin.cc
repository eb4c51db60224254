/*
 * Finds the topic and subscription named in a job's notes; notes that are not a JSON object
 * holding both as strings give no origin.
 */
#include "core/records/topic_origin.h"

#include "core/base/json_text.h"

namespace tarvon {

std::optional<TopicOrigin> extract_topic_origin(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  const nlohmann::json doc = parse_json_text(*notes);
  if (!doc.is_object()) return std::nullopt;
  const auto topic = doc.find("topic");
  const auto subscription = doc.find("subscription");
  if (topic == doc.end() || subscription == doc.end()) return std::nullopt;
  // get<std::string> throws on other types, so {"topic":1,"subscription":"s"} must stop here.
  if (!topic->is_string() || !subscription->is_string()) return std::nullopt;
  return TopicOrigin{topic->get<std::string>(), subscription->get<std::string>()};
}

}  // namespace tarvon
