// The purge of log streams on Redis: from the stream of every topic that
// has log subscriptions, at most `limit` entries per call in all, taken
// from the head of each stream in three steps:
//
// 1. Read by every cursor: when every log subscription of the topic has a
//    cursor, the entries up to and including the smallest cursor (XTRIM
//    MINID, exact, at the id right after the last entry taken). A log
//    subscription without a cursor (a new cursor reader, or one that
//    leases) has not read anything, so then nothing is trimmed.
// 2. Expired: entries whose "expires_at" is at or before `now` (XDEL).
// 3. Acknowledged by every log subscription: entries whose value is
//    "acked" in every delivery map of the topic (XDEL, then HDEL of the
//    values); a subscription that never leased acknowledges nothing.
//
// Steps 2 and 3 look only at the head of the stream (the entries left
// within the limit), later runs reach further as the head goes. No step is
// a transaction: a failure leaves what earlier steps removed removed, and
// a failure between an XDEL and its HDELs leaves delivery values of gone
// messages behind. Delivery values of trimmed or expired entries stay.
// Topics without a log subscription are never visited.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/topics/redis_subscriptions.h"
#include "core/storage/redis/topics/redis_topic_stream.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

struct LogTopic {
  std::string topic;
  std::vector<SubEntry> subs;
};

// The log subscriptions grouped by topic, in the order topics first occur.
std::vector<LogTopic> log_topics(const std::vector<SubEntry>& subs) {
  std::vector<LogTopic> out;
  std::map<std::string, size_t> at;
  for (const SubEntry& e : subs) {
    if (e.mode != "log") continue;
    auto [it, fresh] = at.try_emplace(e.topic, out.size());
    if (fresh) out.push_back(LogTopic{e.topic, {}});
    out[it->second].subs.push_back(e);
  }
  return out;
}

// The first `count` entries of the stream.
Result<std::vector<TopicMessage>> stream_head(RedisLease& conn, const std::string& stream, const std::string& topic,
                                              uint64_t count) {
  auto range = conn.command({"XRANGE", stream, "-", "+", "COUNT", std::to_string(count)});
  if (!range) return fail_redis(range.error());
  return stream_entry_messages(topic, *range);
}

Result<uint64_t> reply_count(const RedisResult<RedisReply>& reply) {
  if (!reply) return fail_redis(reply.error());
  auto n = reply->as_int();
  if (!n) return fail_redis(n.error());
  return static_cast<uint64_t>(*n);
}

// Step 1: the smallest cursor, when every log subscription has one.
std::optional<StreamId> smallest_cursor(const LogTopic& t) {
  std::optional<StreamId> least;
  for (const SubEntry& e : t.subs) {
    if (!e.cursor) return std::nullopt;
    const StreamId id = parse_stream_id(*e.cursor);
    if (!least || id < *least) least = id;
  }
  return least;
}

Result<uint64_t> trim_read(const RedisStorage& store, RedisLease& conn, const TopicKeys& tk, const LogTopic& t,
                           uint64_t budget) {
  const std::optional<StreamId> cursor = smallest_cursor(t);
  if (!cursor) return uint64_t{0};
  const std::string stream = tk.stream(t.topic);
  auto head = stream_head(conn, stream, t.topic, budget);
  if (!head) return fail(std::move(head.error()));
  size_t n = 0;
  while (n < head->size() && parse_stream_id((*head)[n].id) <= *cursor) ++n;
  if (n == 0) return uint64_t{0};
  if (auto allowed = consult_write_fault(store, conn); !allowed) return fail(std::move(allowed.error()));
  return reply_count(conn.command({"XTRIM", stream, "MINID", stream_id_after(parse_stream_id((*head)[n - 1].id))}));
}

Result<uint64_t> delete_entries(const RedisStorage& store, RedisLease& conn, const std::string& stream,
                                const std::vector<std::string>& ids) {
  if (ids.empty()) return uint64_t{0};
  if (auto allowed = consult_write_fault(store, conn); !allowed) return fail(std::move(allowed.error()));
  RedisCommand del = {"XDEL", stream};
  del.insert(del.end(), ids.begin(), ids.end());
  return reply_count(conn.command(del));
}

Result<uint64_t> delete_expired(const RedisStorage& store, RedisLease& conn, const TopicKeys& tk,
                                const LogTopic& t, int64_t now, uint64_t budget) {
  const std::string stream = tk.stream(t.topic);
  auto head = stream_head(conn, stream, t.topic, budget);
  if (!head) return fail(std::move(head.error()));
  std::vector<std::string> ids;
  for (const TopicMessage& m : *head) {
    if (m.expires_at && *m.expires_at <= now) ids.push_back(m.id);
  }
  return delete_entries(store, conn, stream, ids);
}

Result<uint64_t> delete_acknowledged(const RedisStorage& store, RedisLease& conn, const TopicKeys& tk,
                                     const LogTopic& t, uint64_t budget) {
  const std::string stream = tk.stream(t.topic);
  auto head = stream_head(conn, stream, t.topic, budget);
  if (!head) return fail(std::move(head.error()));
  if (head->empty()) return uint64_t{0};
  std::vector<RedisCommand> reads;
  for (const SubEntry& e : t.subs) {
    RedisCommand hmget = {"HMGET", tk.deliveries(t.topic, e.subscription_name)};
    for (const TopicMessage& m : *head) hmget.push_back(m.id);
    reads.push_back(std::move(hmget));
  }
  auto states = conn.pipeline(reads);
  if (!states) return fail_redis(states.error());
  for (const RedisReply& s : *states) {
    if (auto ok = s.check(); !ok) return fail_redis(ok.error());
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < head->size(); ++i) {
    const bool everywhere = std::all_of(states->begin(), states->end(), [&](const RedisReply& s) {
      return i < s.size() && !s.at(i).is_nil() && s.at(i).text() == "acked";
    });
    if (everywhere) ids.push_back((*head)[i].id);
  }
  auto removed = delete_entries(store, conn, stream, ids);
  if (!removed || ids.empty()) return removed;
  std::vector<RedisCommand> forget;
  for (const SubEntry& e : t.subs) {
    RedisCommand hdel = {"HDEL", tk.deliveries(t.topic, e.subscription_name)};
    hdel.insert(hdel.end(), ids.begin(), ids.end());
    forget.push_back(std::move(hdel));
  }
  if (auto allowed = consult_write_fault(store, conn); !allowed) return fail(std::move(allowed.error()));
  auto sent = conn.pipeline(forget);
  if (!sent) return fail_redis(sent.error());
  for (const RedisReply& r : *sent) {
    if (auto ok = r.check(); !ok) return fail_redis(ok.error());
  }
  return removed;
}

}  // namespace

Result<uint64_t> RedisStorage::purge_topic_messages(int64_t now, int64_t limit) const {
  if (limit < 1) return uint64_t{0};
  const TopicKeys tk(keys_);
  auto all = read_all_subscriptions(*this);
  if (!all) return fail(std::move(all.error()));
  auto& [conn, subs] = *all;
  const uint64_t cap = static_cast<uint64_t>(limit);
  uint64_t total = 0;
  for (const LogTopic& t : log_topics(subs)) {
    using Step = std::function<Result<uint64_t>(uint64_t)>;
    const Step steps[] = {
        [&](uint64_t budget) { return trim_read(*this, conn, tk, t, budget); },
        [&](uint64_t budget) { return delete_expired(*this, conn, tk, t, now, budget); },
        [&](uint64_t budget) { return delete_acknowledged(*this, conn, tk, t, budget); },
    };
    for (const Step& step : steps) {
      if (total >= cap) return total;
      auto removed = step(cap - total);
      if (!removed) return fail(std::move(removed.error()));
      total += *removed;
    }
  }
  return total;
}

}  // namespace tarvon
