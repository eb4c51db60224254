// Topics, subscriptions and topic logs on SQLite: the shared SQL bodies
// (sqlstore/topics.h) on a pooled connection. What is SQLite's own is the
// lease transaction: BEGIN IMMEDIATE behind the store's write gate, so two
// consumers leasing one subscription at once take turns instead of both
// reading the same available messages (or one failing with "database is
// locked" when its deferred read cannot be upgraded to a write).
#include "core/base/clock.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/sqlstore/topics.h"

namespace tarvon {

using Messages = std::vector<TopicMessage>;

Result<void> SqliteStorage::declare_topic(const std::string& name, TopicMode mode,
                                          std::optional<int64_t> retention_ms) const {
  if (auto checked = sqlstore::check_topic_declaration(mode, retention_ms); !checked) return checked;
  return with_connection(
      [&](PooledConn& c) { return sqlstore::declare_topic(c, name, retention_ms, now_unix_ms()); });
}

Result<std::optional<DeclaredTopic>> SqliteStorage::get_topic(const std::string& name) const {
  return with_connection([&](PooledConn& c) { return sqlstore::get_topic(c, name); });
}

Result<std::vector<DeclaredTopic>> SqliteStorage::list_declared_topics() const {
  return with_connection([&](PooledConn& c) { return sqlstore::list_declared_topics(c); });
}

Result<void> SqliteStorage::register_subscription(const SubscriptionRegistration& registration) const {
  return with_connection([&](PooledConn& c) { return sqlstore::register_subscription(c, registration); });
}

Result<bool> SqliteStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) const {
  return with_connection([&](PooledConn& c) { return sqlstore::unsubscribe(c, topic, subscription_name); });
}

Result<bool> SqliteStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                                    bool active) const {
  return with_connection(
      [&](PooledConn& c) { return sqlstore::set_subscription_active(c, topic, subscription_name, active); });
}

Result<std::vector<SubEntry>> SqliteStorage::list_subscriptions() const {
  return with_connection([&](PooledConn& c) { return sqlstore::list_subscriptions(c); });
}

Result<std::vector<SubEntry>> SqliteStorage::list_active_subscriptions(const std::string& topic) const {
  return with_connection([&](PooledConn& c) { return sqlstore::list_active_subscriptions(c, topic); });
}

Result<uint64_t> SqliteStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const {
  return with_connection(
      [&](PooledConn& c) { return sqlstore::reap_ephemeral_subscriptions(c, live_worker_ids, now_unix_ms()); });
}

Result<TopicMessage> SqliteStorage::append_topic_message(const NewTopicMessage& message) const {
  return with_connection([&](PooledConn& c) { return sqlstore::append_topic_message(c, message, now_unix_ms()); });
}

Result<Messages> SqliteStorage::read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                    int64_t limit) const {
  if (limit < 1) return Messages();
  return with_connection(
      [&](PooledConn& c) { return sqlstore::read_topic_messages(c, topic, subscription_name, limit); });
}

Result<bool> SqliteStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                             const std::string& message_id) const {
  return with_connection(
      [&](PooledConn& c) { return sqlstore::ack_topic_cursor(c, topic, subscription_name, message_id); });
}

Result<Messages> SqliteStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                     int64_t limit, int64_t visibility_ms, int64_t now) const {
  if (limit < 1) return Messages();
  return with_immediate_transaction([&](PooledConn& c) {
    return sqlstore::lease_topic_messages_tx(c, topic, subscription_name, limit, visibility_ms, now);
  });
}

Result<bool> SqliteStorage::ack_message(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) const {
  return with_connection(
      [&](PooledConn& c) { return sqlstore::ack_message(c, topic, subscription_name, message_id); });
}

Result<bool> SqliteStorage::nack_message(const std::string& topic, const std::string& subscription_name,
                                         const std::string& message_id) const {
  return with_connection(
      [&](PooledConn& c) { return sqlstore::nack_message(c, topic, subscription_name, message_id); });
}

Result<std::vector<TopicLogStat>> SqliteStorage::topic_log_stats() const {
  return with_connection([&](PooledConn& c) { return sqlstore::topic_log_stats(c, now_unix_ms()); });
}

Result<std::vector<TopicBacklogStat>> SqliteStorage::topic_backlog_stats() const {
  return with_connection([&](PooledConn& c) { return sqlstore::topic_backlog_stats(c, now_unix_ms()); });
}

}  // namespace tarvon
