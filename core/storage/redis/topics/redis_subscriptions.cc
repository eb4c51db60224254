// The subscription registry on Redis: one SubEntry document per
// subscription at "sub:<topic>:<name>" with its members in "subs:all",
// "subs:by_topic:<topic>" and, when it names an owner, "subs:by_owner:<owner>"
// (redis_topic_keys.h). A document and its index members change together in
// one MULTI/EXEC; the document is rewritten under WATCH
// (redis_subscriptions.h). Readers skip index members whose document is
// gone and members of "subs:all" without "|".
#include "core/storage/redis/topics/redis_subscriptions.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/clock.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

// Owned subscriptions younger than this are kept even when their owner
// looks gone: it may not have sent its first heartbeat yet.
constexpr int64_t kEphemeralGraceMs = 60000;

std::unexpected<CoreError> refuse(CoreError fault) { return fail(std::move(fault)); }

// The member texts of a set reply.
std::vector<std::string> subscription_reply_texts(const ReplyView& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list.at(i).text());
  return out;
}

// The registration's document, keeping what a stored one already holds:
// its created_at, active flag and cursor.
SubEntry registered_entry(const SubscriptionRegistration& r, const std::optional<SubEntry>& old) {
  // Fields other than the three kept come from the new registration. A subscription switched off
  // therefore stays off when it is registered again, and its cursor does not go back to the start.
  SubEntry e = sub_entry_of(r);
  if (old) {
    e.created_at = old->created_at;
    e.active = old->active;
    e.cursor = old->cursor;
  }
  return e;
}

// The removal of a subscription with every index member it has.
std::vector<RedisCommand> removal_commands(const TopicKeys& tk, const SubEntry& e) {
  // The topic's set holds the bare subscription name, while "subs:all" and the owner's set hold
  // the member that joins topic and name. Each SREM has to use the form its set was filled with.
  const std::string member = subscription_member(e.topic, e.subscription_name);
  std::vector<RedisCommand> out = {{"DEL", tk.subscription(e.topic, e.subscription_name)},
                                   {"SREM", tk.subs_by_topic(e.topic), e.subscription_name},
                                   {"SREM", tk.subs_all(), member}};
  if (e.owner_worker_id) out.push_back({"SREM", tk.subs_by_owner(*e.owner_worker_id), member});
  return out;
}

}  // namespace

// Fetches the documents in one pipeline. The result keeps the order of `pairs` but can be shorter,
// since a pair without a document is dropped; callers must not match the two by index. An error
// reply or a document that can't be read fails the whole load.
Result<std::vector<SubEntry>> load_subscriptions(RedisLease& conn, const TopicKeys& keys,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<SubEntry> out;
  if (pairs.empty()) return out;
  std::vector<RedisCommand> gets;
  gets.reserve(pairs.size());
  for (const auto& [topic, name] : pairs) gets.push_back({"GET", keys.subscription(topic, name)});
  auto docs = conn.pipeline(gets);
  if (!docs) return fail_redis(docs.error());
  for (const RedisReply& doc : *docs) {
    if (auto ok = doc.check(); !ok) return fail_redis(ok.error());
    if (doc.is_nil()) continue;
    auto entry = read_record<SubEntry>(doc.text());
    if (!entry) return fail(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

// Checks the names before the limit, so a bad name is an error even with a limit of 0. A limit
// below 1 gives an empty page without taking a connection. The lease taken here is also the one
// `take` works on, with the document as it was just loaded.
Result<std::vector<TopicMessage>> take_log_page(const RedisStorage& store, const std::string& topic,
                                                const std::string& name, int64_t limit, const LogPageTake& take) {
  if (auto fault = topic_names_fault(topic, name)) return fail(std::move(*fault));
  if (limit < 1) return std::vector<TopicMessage>();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto subs = load_subscriptions(*conn, TopicKeys(store.keys()), {{topic, name}});
  if (!subs) return fail(std::move(subs.error()));
  // An unknown subscription and one in another mode both read as an empty page, not as an error.
  if (subs->empty() || subs->front().mode != "log") return std::vector<TopicMessage>();
  return take(*conn, subs->front());
}

// Reads the index, then the documents, in two round trips that are not one snapshot: a
// subscription removed between them is skipped, and one added after the first is not seen.
Result<AllSubscriptions> read_all_subscriptions(const RedisStorage& store) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const TopicKeys keys(store.keys());
  auto members = conn->command({"SMEMBERS", keys.subs_all()});
  if (!members) return fail_redis(members.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& member : subscription_reply_texts(*members)) {
    if (auto pair = split_subscription_member(member)) pairs.push_back(std::move(*pair));
  }
  auto entries = load_subscriptions(*conn, keys, pairs);
  if (!entries) return fail(std::move(entries.error()));
  // The lease moves out with the entries, so the caller can go on with the same connection instead
  // of acquiring a second one.
  return AllSubscriptions{std::move(*conn), std::move(*entries)};
}

// Optimistic rewrite of one document: watch, read, let `decide` choose the commands, then commit.
// True means the commands were committed, false that `decide` chose to write nothing. `decide`
// runs again on each retry with the document as freshly read, so it must build its commands from
// its argument alone and leave nothing behind from an earlier run.
Result<bool> rewrite_subscription(RedisLease& conn, const std::string& key, const SubscriptionWrite& decide) {
  for (int attempt = 0; attempt < redis_ops::kMaxWatchAttempts; ++attempt) {
    redis_ops::back_off_before_watch(attempt);
    // WATCH has to come before the GET. A change made after the read then aborts the EXEC; in the
    // other order, a change between the two would go unnoticed and be overwritten.
    if (auto w = conn.command({"WATCH", key}); !w) {
      redis_ops::unwatch_after_failure(conn);
      return fail_redis(w.error());
    }
    auto stored = conn.command({"GET", key});
    if (!stored) {
      redis_ops::unwatch_after_failure(conn);
      return fail_redis(stored.error());
    }
    std::optional<SubEntry> old;
    // A missing document is no failure: `old` stays empty and `decide` tells a first write from a
    // rewrite by it.
    if (!stored->is_nil()) {
      auto entry = read_record<SubEntry>(stored->text());
      if (!entry) {
        redis_ops::unwatch_after_failure(conn);
        return fail(std::move(entry.error()));
      }
      old = std::move(*entry);
    }
    auto writes = decide(old);
    // Both an error and "nothing to write" end here without an EXEC, so the watch has to be
    // dropped by hand. Left in place, it could abort a later transaction on this connection.
    if (!writes || !*writes) {
      redis_ops::unwatch_after_failure(conn);
      if (!writes) return fail(std::move(writes.error()));
      return false;
    }
    auto exec = conn.transaction(**writes);
    if (!exec) {
      redis_ops::unwatch_after_failure(conn);
      return fail_redis(exec.error());
    }
    // A nil EXEC reply means the watched key changed and none of the commands ran, so the loop
    // starts over with a fresh read. EXEC ends the watch either way.
    if (!exec->is_nil()) {
      for (size_t i = 0; i < exec->size(); ++i) {
        // Redis does not roll back a transaction when one of its commands fails while running, so
        // an error returned from here does not mean that nothing was written.
        if (auto ok = exec->at(i).check(); !ok) return fail_redis(ok.error());
      }
      return true;
    }
  }
  return fail(CoreError::redis("subscription document " + key + " changed under each of " +
                               std::to_string(redis_ops::kMaxWatchAttempts) + " attempts to write it"));
}

// Creates or updates a subscription. The document and its index members are written in one
// transaction, and the SADDs change nothing for members that are already there, so registering
// again is harmless.
Result<void> RedisStorage::register_subscription(const SubscriptionRegistration& registration) const {
  if (auto fault = topic_names_fault(registration.topic, registration.subscription_name)) return refuse(*fault);
  const TopicKeys tk(keys_);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string key = tk.subscription(registration.topic, registration.subscription_name);
  const std::string member = subscription_member(registration.topic, registration.subscription_name);
  auto written = rewrite_subscription(
      *conn, key, [&](const std::optional<SubEntry>& old) -> Result<std::optional<std::vector<RedisCommand>>> {
        std::vector<RedisCommand> tx = {{"SET", key, write_record(registered_entry(registration, old))},
                                        {"SADD", tk.subs_by_topic(registration.topic), registration.subscription_name},
                                        {"SADD", tk.subs_all(), member}};
        const std::optional<std::string> old_owner = old ? old->owner_worker_id : std::nullopt;
        // When the owner changes from w1 to w2, the member leaves w1's set here and joins w2's
        // below. When the new registration has no owner, it only leaves. With the same owner
        // nothing is removed, and the SADD finds the member present.
        if (old_owner && old_owner != registration.owner_worker_id) {
          tx.push_back({"SREM", tk.subs_by_owner(*old_owner), member});
        }
        if (registration.owner_worker_id) tx.push_back({"SADD", tk.subs_by_owner(*registration.owner_worker_id), member});
        return std::optional(std::move(tx));
      });
  // The bool inside `written` is not needed: the lambda always returns commands, so a success here
  // means they were committed.
  if (!written) return fail(std::move(written.error()));
  return {};
}

Result<bool> RedisStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) const {
  if (auto fault = topic_names_fault(topic, subscription_name)) return refuse(*fault);
  const TopicKeys tk(keys_);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return rewrite_subscription(*conn, tk.subscription(topic, subscription_name),
                              [&](const std::optional<SubEntry>& old) -> Result<std::optional<std::vector<RedisCommand>>> {
                                // No document means nothing to remove, which the caller sees as
                                // false.
                                if (!old) return std::nullopt;
                                // The commands come from the stored document because only it tells
                                // which owner's set holds the member.
                                return std::optional(removal_commands(tk, *old));
                              });
}

// Changes the flag in the document alone; the index sets don't depend on it. The result tells
// whether the subscription exists, not whether the flag changed: setting the value it already has
// still writes and returns true.
Result<bool> RedisStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                                   bool active) const {
  if (auto fault = topic_names_fault(topic, subscription_name)) return refuse(*fault);
  const TopicKeys tk(keys_);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string key = tk.subscription(topic, subscription_name);
  return rewrite_subscription(*conn, key,
                              [&](const std::optional<SubEntry>& old) -> Result<std::optional<std::vector<RedisCommand>>> {
                                if (!old) return std::nullopt;
                                // Starting from the stored entry carries its other fields, the
                                // cursor and owner among them, into the new document.
                                SubEntry e = *old;
                                e.active = active;
                                return std::optional(std::vector<RedisCommand>{{"SET", key, write_record(e)}});
                              });
}

Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() const {
  auto all = read_all_subscriptions(*this);
  if (!all) return fail(std::move(all.error()));
  return std::move(all->entries);
}

Result<std::vector<SubEntry>> RedisStorage::list_active_subscriptions(const std::string& topic) const {
  if (auto fault = topic_name_fault(topic, "topic")) return refuse(*fault);
  const TopicKeys tk(keys_);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto names = conn->command({"SMEMBERS", tk.subs_by_topic(topic)});
  if (!names) return fail_redis(names.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  // The topic's set holds bare names, so the topic is paired with each one to build the document
  // keys.
  for (std::string& name : subscription_reply_texts(*names)) pairs.emplace_back(topic, std::move(name));
  auto loaded = load_subscriptions(*conn, tk, pairs);
  if (!loaded) return fail(std::move(loaded.error()));
  std::vector<SubEntry> active;
  for (SubEntry& e : *loaded) {
    if (e.active) active.push_back(std::move(e));
  }
  // SMEMBERS gives no order, so the result is sorted oldest first. The name breaks ties: two
  // entries created at 500 named "b" and "a" come out as "a", "b", the same on each call.
  std::sort(active.begin(), active.end(), [](const SubEntry& a, const SubEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.subscription_name < b.subscription_name;
  });
  return active;
}

// Removes the ephemeral subscriptions whose owner is not in `live_worker_ids` and returns how many
// it chose. The list has to name every live worker: with an empty list, each owned ephemeral
// subscription past the grace period goes.
Result<uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const {
  // With now at 100000 the cutoff is 40000: an entry created at 39999 can go, while one created at
  // 40000 is kept by the ">=" below.
  const int64_t cutoff = sat_sub(now_unix_ms(), kEphemeralGraceMs);
  const std::unordered_set<std::string> live(live_worker_ids.begin(), live_worker_ids.end());
  const TopicKeys tk(keys_);
  auto all = read_all_subscriptions(*this);
  if (!all) return fail(std::move(all.error()));
  // Only ephemeral subscriptions go: a durable one outlives its owner.
  std::vector<RedisCommand> tx;
  uint64_t reaped = 0;
  for (const SubEntry& e : all->entries) {
    // An entry without an owner is kept as well, since there is no worker whose absence could end
    // it.
    if (e.durable || !e.owner_worker_id || live.contains(*e.owner_worker_id) || e.created_at >= cutoff) continue;
    for (RedisCommand& c : removal_commands(tk, e)) tx.push_back(std::move(c));
    // Counts subscriptions, not commands: each one adds four commands to the transaction, the last
    // for its owner's set.
    ++reaped;
  }
  // With nothing to remove, no empty transaction is sent.
  if (reaped == 0) return uint64_t{0};
  auto exec = all->conn.transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return reaped;
}

}  // namespace tarvon
