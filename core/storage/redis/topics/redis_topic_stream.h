// Stream entries of a topic's log as TopicMessage records. An entry holds
// "payload", "created_at" and, when present, "metadata", "notes" and
// "expires_at", in that order; its id is the one the server assigned.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_reply.h"
#include "core/storage/topic_records.h"

namespace tarvon {

// One entry ([id, [field, value, ...]]) of `topic`: a missing payload reads
// empty, a missing or unreadable created_at as 0, an unreadable expires_at
// as none. CoreError::Redis for a reply of another shape.
Result<TopicMessage> stream_entry_message(const std::string& topic, const ReplyView& entry);
// Every entry of an XRANGE reply, in stream order.
Result<std::vector<TopicMessage>> stream_entry_messages(const std::string& topic, const ReplyView& range);

// The XADD of `message` at `now`: "*" for the id, the fields in order.
std::vector<std::string> stream_append_command(const std::string& stream_key, const NewTopicMessage& message,
                                               int64_t now);

// The start of a read after `cursor`: "-" without one, else "(" and the
// cursor as parse_stream_id reads it (so any text reads as some id, as the
// cursor comparison reads it); none when nothing can follow the cursor.
std::optional<std::string> stream_start_after(const std::optional<std::string>& cursor);

}  // namespace tarvon
