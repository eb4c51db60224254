// The per-topic bound of the topic-message purge.
//
// The purge may delete a topic's messages up to the smallest cursor among
// the topic's log subscriptions: every one of them has read that far. The
// rows are those of topic_subscriptions_log_cursors_select (topic, cursor).
// Cursors compare byte by byte as text (on a common prefix the shorter is
// smaller). A topic one of whose log subscriptions has no cursor yet gets no
// bound at all, whatever the others hold; a topic without log subscriptions
// does not appear. Pure function; both SQL stores use it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvon::sql {

using TopicCursorRow = std::pair<std::string, std::optional<std::string>>;

std::map<std::string, std::string> topic_purge_bounds(const std::vector<TopicCursorRow>& rows);

}  // namespace tarvon::sql
