// Declared topics and the logs of log topics on Redis.
//
// A declared topic is a TopicEntry document under its name in the hash
// "topics". A log topic's messages are the entries of the stream
// "topic:<topic>", appended with server-assigned ids (milliseconds,
// sequence), so the ids of one stream increase in append order whichever
// process appends. A log subscription's cursor is the id of the last entry
// it consumed, kept in its SubEntry document; it is compared by its
// parse_stream_id value, never as text, and it moves only forward under
// WATCH (rewrite_subscription), so concurrent advances keep the greatest and
// never undo a pause or registration written meanwhile.
#include <utility>

#include "core/base/clock.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/topics/redis_subscriptions.h"
#include "core/storage/redis/topics/redis_topic_stream.h"
#include "core/storage/sqlstore/topics.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

// A topic's stored document (none for a topic never declared), with the
// connection it was read on for what follows.
struct StoredTopic {
  RedisLease conn;
  std::optional<std::string> document;
};

// Checks the name, then reads the document it is declared as.
Result<StoredTopic> read_stored_topic(const RedisStorage& store, const std::string& name) {
  if (auto fault = topic_name_fault(name, "name")) return fail(std::move(*fault));
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto stored = conn->command({"HGET", TopicKeys(store.keys()).topics(), name});
  if (!stored) return fail_redis(stored.error());
  auto text = stored->as_opt_string();
  if (!text) return fail_redis(text.error());
  return StoredTopic{std::move(*conn), std::move(*text)};
}

// The age at `now` of a message created at `created_at`, never below 0.
int64_t topic_message_age(int64_t now, int64_t created_at) { return std::max<int64_t>(0, sat_sub(now, created_at)); }

}  // namespace

Result<void> RedisStorage::declare_topic(const std::string& name, TopicMode mode,
                                         std::optional<int64_t> retention_ms) const {
  if (auto checked = sqlstore::check_topic_declaration(mode, retention_ms); !checked) return checked;
  auto stored = read_stored_topic(*this, name);
  if (!stored) return fail(std::move(stored.error()));
  int64_t created_at = now_unix_ms();
  // A stored document that no longer reads is replaced.
  if (stored->document) {
    if (auto old = read_record<TopicEntry>(*stored->document)) created_at = old->created_at;
  }
  const TopicEntry entry{"log", retention_ms, created_at};
  auto set = stored->conn.command({"HSET", TopicKeys(keys_).topics(), name, write_record(entry)});
  if (!set) return fail_redis(set.error());
  if (auto ok = set->check(); !ok) return fail_redis(ok.error());
  return {};
}

Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(const std::string& name) const {
  auto stored = read_stored_topic(*this, name);
  if (!stored) return fail(std::move(stored.error()));
  if (!stored->document) return std::optional<DeclaredTopic>();
  auto entry = read_record<TopicEntry>(*stored->document);
  if (!entry) return fail(std::move(entry.error()));
  return std::optional(declared_topic(name, *entry));
}

Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() const {
  const TopicKeys tk(keys_);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto all = read_hash_pairs(*conn, tk.topics());
  if (!all) return fail(std::move(all.error()));
  std::vector<DeclaredTopic> out;
  for (auto& [name, document] : *all) {
    auto entry = read_record<TopicEntry>(document);
    if (!entry) return fail(std::move(entry.error()));
    out.push_back(declared_topic(std::move(name), *entry));
  }
  return out;
}

Result<TopicMessage> RedisStorage::append_topic_message(const NewTopicMessage& message) const {
  if (auto fault = topic_name_fault(message.topic, "topic")) return fail(std::move(*fault));
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto added = conn->command(stream_append_command(TopicKeys(keys_).stream(message.topic), message, now));
  if (!added) return fail_redis(added.error());
  auto id = added->as_string();
  if (!id) return fail_redis(id.error());
  return TopicMessage{std::move(*id), message.topic,  message.payload,   message.metadata,
                      message.notes,  now,            message.expires_at};
}

Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(const std::string& topic,
                                                                    const std::string& subscription_name,
                                                                    int64_t limit) const {
  return take_log_page(*this, topic, subscription_name, limit,
                       [&](RedisLease& conn, const SubEntry& entry) -> Result<std::vector<TopicMessage>> {
                         auto start = stream_start_after(entry.cursor);
                         if (!start) return std::vector<TopicMessage>();
                         auto range = conn.command({"XRANGE", TopicKeys(keys_).stream(topic), *start, "+", "COUNT",
                                                    std::to_string(limit)});
                         if (!range) return fail_redis(range.error());
                         return stream_entry_messages(topic, *range);
                       });
}

Result<bool> RedisStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                            const std::string& message_id) const {
  if (auto fault = topic_names_fault(topic, subscription_name)) return fail(std::move(*fault));
  const TopicKeys tk(keys_);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string key = tk.subscription(topic, subscription_name);
  const StreamId next = parse_stream_id(message_id);
  return rewrite_subscription(*conn, key,
                              [&](const std::optional<SubEntry>& old) -> Result<std::optional<std::vector<RedisCommand>>> {
                                if (!old || old->mode != "log") return std::nullopt;
                                if (old->cursor && !(next > parse_stream_id(*old->cursor))) return std::nullopt;
                                SubEntry e = *old;
                                e.cursor = message_id;
                                return std::optional(std::vector<RedisCommand>{{"SET", key, write_record(e)}});
                              });
}

Result<std::vector<TopicLogStat>> RedisStorage::topic_log_stats() const {
  const TopicKeys tk(keys_);
  auto all = read_all_subscriptions(*this);
  if (!all) return fail(std::move(all.error()));
  auto& [conn, subs] = *all;
  const int64_t now = now_unix_ms();
  std::vector<TopicLogStat> out;
  std::vector<RedisCommand> ranges;
  for (const SubEntry& e : subs) {
    if (e.mode != "log") continue;
    out.push_back(TopicLogStat{e.topic, e.subscription_name, e.cursor, 0, std::nullopt});
    // The whole unread tail: its length is the lag.
    if (auto start = stream_start_after(e.cursor)) ranges.push_back({"XRANGE", tk.stream(e.topic), *start, "+"});
    else ranges.push_back({"XRANGE", tk.stream(e.topic), "+", "-"});
  }
  if (ranges.empty()) return out;
  auto replies = conn.pipeline(ranges);
  if (!replies) return fail_redis(replies.error());
  for (size_t i = 0; i < out.size(); ++i) {
    const RedisReply& range = (*replies)[i];
    if (auto ok = range.check(); !ok) return fail_redis(ok.error());
    out[i].lag = static_cast<int64_t>(range.size());
    if (range.size() == 0) continue;
    auto first = stream_entry_message(out[i].topic, range.at(0));
    if (!first) return fail(std::move(first.error()));
    if (first->created_at != 0) out[i].oldest_unacked_age_ms = topic_message_age(now, first->created_at);
  }
  return out;
}

}  // namespace tarvon
