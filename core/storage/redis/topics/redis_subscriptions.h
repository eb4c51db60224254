// What the topic operations of the Redis store share about subscriptions:
// the loader of SubEntry documents, the page a read or a lease takes from
// a log subscription, the listing of every subscription, and the
// watched rewrite of one subscription document.
//
// A subscription document is rewritten only under WATCH, so that two
// writers of one subscription (a registration, a pause, a cursor advance)
// never undo each other: each reads the document, decides, and writes it
// in a MULTI/EXEC that fails when the document changed in between; it then
// reads again. Thread-safe as the store is; the connection is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/topic.h"
#include "core/storage/redis/topics/redis_topic_keys.h"

namespace tarvon {

// The documents of the (topic, name) pairs that exist, in pair order: one
// pipeline of GETs (none for no pair). A missing one is skipped; one that
// does not read fails the call (CoreError::Json).
Result<std::vector<SubEntry>> load_subscriptions(RedisLease& conn, const TopicKeys& keys,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs);

class RedisStorage;

// A page of messages taken from one log subscription, on the connection
// the subscription was read on.
using LogPageTake = std::function<Result<std::vector<TopicMessage>>(RedisLease& conn, const SubEntry& entry)>;

// The page a read or a lease of up to `limit` messages takes: checks the
// names, then answers an empty page for a `limit` below 1 or a
// subscription that does not exist or does not read a log topic, and
// otherwise what `take` reads.
Result<std::vector<TopicMessage>> take_log_page(const RedisStorage& store, const std::string& topic,
                                                const std::string& name, int64_t limit, const LogPageTake& take);

// Every subscription, in the order of the members of "subs:all", with the
// connection it was read on, for the per-subscription reads and writes
// that follow.
struct AllSubscriptions {
  RedisLease conn;
  std::vector<SubEntry> entries;
};
Result<AllSubscriptions> read_all_subscriptions(const RedisStorage& store);

// Decides the writes of one subscription from its document as read (none
// when absent): none to write nothing, else the commands of the
// transaction (the document's SET among them).
using SubscriptionWrite = std::function<Result<std::optional<std::vector<RedisCommand>>>(const std::optional<SubEntry>&)>;

// WATCHes the document at `key`, reads it and applies what `decide`
// answers, again while another client changed it in between (at most
// redis_ops::kMaxWatchAttempts times). True when a transaction was
// applied, false when `decide` wrote nothing.
Result<bool> rewrite_subscription(RedisLease& conn, const std::string& key, const SubscriptionWrite& decide);

}  // namespace tarvon
