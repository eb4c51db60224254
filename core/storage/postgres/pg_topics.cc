// Topics, subscriptions and topic logs on PostgreSQL: the shared SQL bodies
// (sqlstore/topics.h) on a pooled session; the lease runs in one write
// transaction holding its subscription's row lock.
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/storage/sqlstore/topics.h"

namespace tarvon {

using Messages = std::vector<TopicMessage>;

namespace {

// Leases of one subscription take turns on its row: two that read the same
// available messages at once would both deliver them.
constexpr std::string_view kLockSubscription =
    "SELECT topic FROM topic_subscriptions WHERE topic = $1 AND subscription_name = $2 FOR UPDATE";

}  // namespace

Result<void> PostgresStorage::declare_topic(const std::string& name, TopicMode mode,
                                          std::optional<int64_t> retention_ms) const {
  if (auto checked = sqlstore::check_topic_declaration(mode, retention_ms); !checked) return checked;
  return with_connection(
      [&](SqlSession& c) { return sqlstore::declare_topic(c, name, retention_ms, now_unix_ms()); });
}

Result<std::optional<DeclaredTopic>> PostgresStorage::get_topic(const std::string& name) const {
  return with_connection([&](SqlSession& c) { return sqlstore::get_topic(c, name); });
}

Result<std::vector<DeclaredTopic>> PostgresStorage::list_declared_topics() const {
  return with_connection([&](SqlSession& c) { return sqlstore::list_declared_topics(c); });
}

Result<void> PostgresStorage::register_subscription(const SubscriptionRegistration& registration) const {
  return with_connection([&](SqlSession& c) { return sqlstore::register_subscription(c, registration); });
}

Result<bool> PostgresStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) const {
  return with_connection([&](SqlSession& c) { return sqlstore::unsubscribe(c, topic, subscription_name); });
}

Result<bool> PostgresStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                                    bool active) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::set_subscription_active(c, topic, subscription_name, active); });
}

Result<std::vector<SubEntry>> PostgresStorage::list_subscriptions() const {
  return with_connection([&](SqlSession& c) { return sqlstore::list_subscriptions(c); });
}

Result<std::vector<SubEntry>> PostgresStorage::list_active_subscriptions(const std::string& topic) const {
  return with_connection([&](SqlSession& c) { return sqlstore::list_active_subscriptions(c, topic); });
}

Result<uint64_t> PostgresStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::reap_ephemeral_subscriptions(c, live_worker_ids, now_unix_ms()); });
}

Result<TopicMessage> PostgresStorage::append_topic_message(const NewTopicMessage& message) const {
  return with_connection([&](SqlSession& c) { return sqlstore::append_topic_message(c, message, now_unix_ms()); });
}

Result<Messages> PostgresStorage::read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                    int64_t limit) const {
  if (limit < 1) return Messages();
  return with_connection(
      [&](SqlSession& c) { return sqlstore::read_topic_messages(c, topic, subscription_name, limit); });
}

Result<bool> PostgresStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                             const std::string& message_id) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::ack_topic_cursor(c, topic, subscription_name, message_id); });
}

Result<Messages> PostgresStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                     int64_t limit, int64_t visibility_ms, int64_t now) const {
  if (limit < 1) return Messages();
  return with_immediate_transaction([&](SqlSession& c) -> Result<Messages> {
    const std::vector<db::Bind> binds{db::Bind::text(topic), db::Bind::text(subscription_name)};
    auto locked = c.query(SqlQuery{kLockSubscription, binds}, [](const db::RowView&) -> Result<void> { return {}; });
    if (!locked) return fail(std::move(locked.error()));
    return sqlstore::lease_topic_messages_tx(c, topic, subscription_name, limit, visibility_ms, now);
  });
}

Result<bool> PostgresStorage::ack_message(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::ack_message(c, topic, subscription_name, message_id); });
}

Result<bool> PostgresStorage::nack_message(const std::string& topic, const std::string& subscription_name,
                                         const std::string& message_id) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::nack_message(c, topic, subscription_name, message_id); });
}

Result<std::vector<TopicLogStat>> PostgresStorage::topic_log_stats() const {
  return with_connection([&](SqlSession& c) { return sqlstore::topic_log_stats(c, now_unix_ms()); });
}

Result<std::vector<TopicBacklogStat>> PostgresStorage::topic_backlog_stats() const {
  return with_connection([&](SqlSession& c) { return sqlstore::topic_backlog_stats(c, now_unix_ms()); });
}

}  // namespace tarvon
