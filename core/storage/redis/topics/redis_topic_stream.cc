/*
 * Converts between stream entries and topic messages, and turns a cursor into the start of an
 * XRANGE. The append command writes the same field names that the entry reader matches, so the two
 * must change together. The list reader runs the entry reader on each element and fails as a whole
 * at the first malformed one.
 */
#include "core/storage/redis/topics/redis_topic_stream.h"

#include "core/base/text_forms.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/topics/redis_topic_keys.h"

namespace tarvon {

Result<TopicMessage> stream_entry_message(const std::string& topic, const ReplyView& entry) {
  if (!entry.is_array() || entry.size() != 2 || !entry.at(1).is_array()) {
    return fail(CoreError::redis("unexpected reply: a stream entry is not an id with its fields"));
  }
  TopicMessage m;
  m.id = std::string(entry.at(0).text());
  m.topic = topic;
  const ReplyView fields = entry.at(1);
  // Pairs are matched by name, not position: an unknown name is passed over, a repeated one keeps
  // its last value, and a trailing name without a value is ignored.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view name = fields.at(i).text();
    const std::string_view value = fields.at(i + 1).text();
    if (name == "payload") {
      m.payload = Bytes(value);
    } else if (name == "created_at") {
      m.created_at = redis_ops::parse_i64(value).value_or(0);
    } else if (name == "metadata") {
      m.metadata = std::string(value);
    } else if (name == "notes") {
      m.notes = std::string(value);
    } else if (name == "expires_at") {
      // There is no fallback to 0 here, because the purge would take 0 as long expired and delete
      // the entry.
      m.expires_at = redis_ops::parse_i64(value);
    }
  }
  return m;
}

Result<std::vector<TopicMessage>> stream_entry_messages(const std::string& topic, const ReplyView& range) {
  if (!range.is_array()) return fail(CoreError::redis("unexpected reply: a stream range is not a list"));
  std::vector<TopicMessage> out;
  out.reserve(range.size());
  for (size_t i = 0; i < range.size(); ++i) {
    auto m = stream_entry_message(topic, range.at(i));
    if (!m) return fail(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> stream_append_command(const std::string& stream_key, const NewTopicMessage& message,
                                               int64_t now) {
  std::vector<std::string> c = {"XADD", stream_key, "*", "payload", message.payload, "created_at",
                                format_i64_decimal(now)};
  // An absent field is left out so that it reads back as none, while an empty string is still
  // written.
  if (message.metadata) {
    c.push_back("metadata");
    c.push_back(*message.metadata);
  }
  if (message.notes) {
    c.push_back("notes");
    c.push_back(*message.notes);
  }
  if (message.expires_at) {
    c.push_back("expires_at");
    c.push_back(format_i64_decimal(*message.expires_at));
  }
  return c;
}

std::optional<std::string> stream_start_after(const std::optional<std::string>& cursor) {
  if (!cursor) return std::string("-");
  // Rebuilding the text from the parsed id gives Redis a well-formed bound: "7" becomes "(7-0",
  // and "abc" becomes "(0-0", which lies before every entry.
  const StreamId id = parse_stream_id(*cursor);
  if (id == StreamId{UINT64_MAX, UINT64_MAX}) return std::nullopt;
  return "(" + std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

}  // namespace tarvon
