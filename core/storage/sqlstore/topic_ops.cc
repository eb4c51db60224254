// Topics, subscriptions and topic logs as store operations: the shared
// bodies of sqlstore/topics.h, each on one pooled session in autocommit.
// The lease is each backend's own (how a database keeps two leases of one
// subscription from reading the same messages differs; see topics.h).
#include "core/base/clock.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/topics.h"

namespace tarvon {

using Messages = std::vector<TopicMessage>;

// Retention is stored with the topic, while the mode is used for the check alone and goes no
// further. The body writes the log mode itself, so without this check a Fanout declaration would
// be stored as a log topic.
Result<void> SqlStore::declare_topic(const std::string& name, TopicMode mode,
                                     std::optional<int64_t> retention_ms) const {
  // Runs before a connection is taken, so a refused declaration never occupies a pooled session.
  if (auto checked = sqlstore::check_topic_declaration(mode, retention_ms); !checked) return checked;
  return with_connection(
      [&](SqlSession& c) { return sqlstore::declare_topic(c, name, retention_ms, now_unix_ms()); });
}

Result<std::optional<DeclaredTopic>> SqlStore::get_topic(const std::string& name) const {
  return with_connection([&](SqlSession& c) { return sqlstore::get_topic(c, name); });
}

Result<std::vector<DeclaredTopic>> SqlStore::list_declared_topics() const {
  return with_connection([&](SqlSession& c) { return sqlstore::list_declared_topics(c); });
}

Result<void> SqlStore::register_subscription(const SubscriptionRegistration& registration) const {
  return with_connection([&](SqlSession& c) { return sqlstore::register_subscription(c, registration); });
}

// False means that no row was deleted, so a second call for the same pair succeeds with false
// instead of failing.
Result<bool> SqlStore::unsubscribe(const std::string& topic, const std::string& subscription_name) const {
  return with_connection([&](SqlSession& c) { return sqlstore::unsubscribe(c, topic, subscription_name); });
}

Result<bool> SqlStore::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                               bool active) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::set_subscription_active(c, topic, subscription_name, active); });
}

Result<std::vector<SubEntry>> SqlStore::list_subscriptions() const {
  return with_connection([&](SqlSession& c) { return sqlstore::list_subscriptions(c); });
}

Result<std::vector<SubEntry>> SqlStore::list_active_subscriptions(const std::string& topic) const {
  return with_connection([&](SqlSession& c) { return sqlstore::list_active_subscriptions(c, topic); });
}

// The clock is read inside the callback, once a session is held, so time spent waiting for a
// connection does not shift the cutoff of the grace period.
Result<uint64_t> SqlStore::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::reap_ephemeral_subscriptions(c, live_worker_ids, now_unix_ms()); });
}

// The one clock value read here goes into both the new message's id and its stored time, so the
// two agree.
Result<TopicMessage> SqlStore::append_topic_message(const NewTopicMessage& message) const {
  return with_connection([&](SqlSession& c) { return sqlstore::append_topic_message(c, message, now_unix_ms()); });
}

// Reading does not move the cursor: the same messages come back on the next call until
// ack_topic_cursor records a new position.
Result<Messages> SqlStore::read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                               int64_t limit) const {
  // Answers without taking a connection. The body repeats the test for callers that bring their
  // own session.
  if (limit < 1) return Messages();
  return with_connection(
      [&](SqlSession& c) { return sqlstore::read_topic_messages(c, topic, subscription_name, limit); });
}

Result<bool> SqlStore::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::ack_topic_cursor(c, topic, subscription_name, message_id); });
}

// Settles one message through its delivery row and leaves the subscription's cursor alone, so it
// belongs with leased messages and not with read_topic_messages.
Result<bool> SqlStore::ack_message(const std::string& topic, const std::string& subscription_name,
                                   const std::string& message_id) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::ack_message(c, topic, subscription_name, message_id); });
}

Result<bool> SqlStore::nack_message(const std::string& topic, const std::string& subscription_name,
                                    const std::string& message_id) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::nack_message(c, topic, subscription_name, message_id); });
}

// One clock value serves the whole call, so the ages of different subscriptions are measured
// against the same moment.
Result<std::vector<TopicLogStat>> SqlStore::topic_log_stats() const {
  return with_connection([&](SqlSession& c) { return sqlstore::topic_log_stats(c, now_unix_ms()); });
}

// The body runs four queries in autocommit, so jobs that change state meanwhile can make the
// counts of one entry differ slightly in time.
Result<std::vector<TopicBacklogStat>> SqlStore::topic_backlog_stats() const {
  return with_connection([&](SqlSession& c) { return sqlstore::topic_backlog_stats(c, now_unix_ms()); });
}

}  // namespace tarvon
