// The key space of topics on Redis, and the stream ids of their logs.
//
// Keys (prefix omitted; none carries a namespace):
//   "topics"                          hash: topic name -> TopicEntry document
//   "topic:<topic>"                   stream: the log of a log topic
//   "sub:<topic>:<name>"              string: the SubEntry document
//   "subs:all"                        set of "<topic>|<name>"
//   "subs:by_topic:<topic>"           set of subscription names
//   "subs:by_owner:<worker>"          set of "<topic>|<name>"
//   "pmdeliv:<topic>:<name>"          hash: message id -> "acked" or the
//                                     instant its lease ends ("0": rejected)
//   "sub:<topic>:<name>:pending"      sorted set of the subscription's
//                                     pending jobs, score created_at
//   "sub:<topic>:<name>:running"      set of its running jobs
//   "sub:<topic>:<name>:dead"         set of its dead jobs
//
// Names go into the keys unescaped, so a topic or subscription name holding
// ":" could land on another subscription's key ("a:b" + "c" and "a" + "b:c"
// share one document; "x" + "y:pending" lands on a backlog set), and one
// holding "|" would split its "subs:all" member wrongly. The store refuses
// both characters in every topic and subscription name it is given
// (check_topic_names) before it sends anything.
//
// Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/core_error.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

// A stream entry id as (milliseconds, sequence); ordered as the stream is.
struct StreamId {
  uint64_t ms = 0;
  uint64_t seq = 0;

  auto operator<=>(const StreamId&) const = default;
  bool operator==(const StreamId&) const = default;
};

// Splits at the first "-" and reads each part as an unsigned decimal (a
// leading "+" allowed); an empty part, any other character or more than 64
// bits reads as 0; a text without "-" is (its number, 0). Never fails.
StreamId parse_stream_id(std::string_view id);

// The first id after `id`: the sequence plus one, or the next millisecond
// at sequence 0 when the sequence is at its largest (the largest id of all
// has none after it: itself).
std::string stream_id_after(StreamId id);

// ":" or "|" in `value`: CoreError::Config "<arg> must not contain ':' or
// '|' on the Redis store, got '<value>'"; nothing otherwise.
std::optional<CoreError> topic_name_fault(std::string_view value, std::string_view arg);
// The fault of `topic` (argument "topic"), else of `name` (argument
// "subscription_name").
std::optional<CoreError> topic_names_fault(std::string_view topic, std::string_view name);

// "<topic>|<name>", and back: split at the first "|"; none without one.
std::string subscription_member(std::string_view topic, std::string_view name);
std::optional<std::pair<std::string, std::string>> split_subscription_member(std::string_view member);

class TopicKeys {
 public:
  explicit TopicKeys(const RedisKeys& keys) : keys_(keys) {}

  std::string topics() const { return keys_.make_key({"topics"}); }
  std::string stream(std::string_view topic) const { return keys_.make_key({"topic", topic}); }
  std::string subscription(std::string_view topic, std::string_view name) const {
    return keys_.make_key({"sub", topic, name});
  }
  std::string subs_all() const { return keys_.make_key({"subs", "all"}); }
  std::string subs_by_topic(std::string_view topic) const { return keys_.make_key({"subs", "by_topic", topic}); }
  std::string subs_by_owner(std::string_view owner) const { return keys_.make_key({"subs", "by_owner", owner}); }
  std::string deliveries(std::string_view topic, std::string_view name) const {
    return keys_.make_key({"pmdeliv", topic, name});
  }
  // `set` is "pending", "running" or "dead".
  std::string backlog(std::string_view topic, std::string_view name, std::string_view set) const {
    return keys_.make_key({"sub", topic, name, set});
  }

 private:
  const RedisKeys& keys_;
};

}  // namespace tarvon
