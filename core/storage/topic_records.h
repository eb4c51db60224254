// The records of topic delivery as the store contract passes them: a new
// subscription, a new message, and the two monitoring snapshots of
// subscriptions.
//
// Declared topics are DeclaredTopic (topic_rows.h); a stored subscription is
// SubEntry and a message of a topic's log TopicMessage (core/records/topic.h).
// Message ids are version-7 UUIDs made by the store at append time, so their
// text order is the order of the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"
#include "core/records/topic.h"
#include "core/storage/topic_rows.h"

namespace tarvon {

// "log" or "fanout": the stored form of a mode.
const char* topic_mode_text(TopicMode mode);

// What register_subscription stores. Registering an existing (topic,
// subscription_name) keeps its active flag, created_at and cursor and takes
// every other field from here.
struct SubscriptionRegistration {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue = "default";
  bool active = true;
  bool durable = true;
  // The worker owning an ephemeral (not durable) subscription.
  std::optional<std::string> owner_worker_id;
  int64_t created_at = 0;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  TopicMode mode = TopicMode::Fanout;
};

// The stored subscription a registration makes, with no cursor yet. A store
// that already keeps the subscription decides what of it survives.
SubEntry sub_entry_of(const SubscriptionRegistration& r);

// What append_topic_message stores; the store adds the id and created_at.
struct NewTopicMessage {
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<int64_t> expires_at;
};

// How far a log subscription's cursor lags behind its topic.
struct TopicLogStat {
  std::string topic;
  std::string subscription;
  std::optional<std::string> cursor;
  // Messages after the cursor (all of them before the first advance).
  int64_t lag = 0;
  // Age of the oldest of those messages; none when there is none.
  std::optional<int64_t> oldest_unacked_age_ms;
};

// The jobs a subscription has in the store.
struct TopicBacklogStat {
  std::string topic;
  std::string subscription;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t dead = 0;
  std::optional<int64_t> oldest_pending_age_ms;
};

}  // namespace tarvon
