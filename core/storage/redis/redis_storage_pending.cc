// The contract operations the Redis store does not serve yet:
// each answers that it is not available yet, without touching the server,
// instead of pretending to work.
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

std::unexpected<CoreError> not_yet(std::string_view operation) {
  return fail(CoreError::other(std::string(operation) + " is not available on the Redis store yet"));
}

}  // namespace

Result<uint64_t> RedisStorage::purge_topic_messages(int64_t now, int64_t limit) const { return not_yet("purge_topic_messages"); }

Result<void> RedisStorage::declare_topic(const std::string& name, TopicMode mode, std::optional<int64_t> retention_ms) const { return not_yet("declare_topic"); }

Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(const std::string& name) const { return not_yet("get_topic"); }

Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() const { return not_yet("list_declared_topics"); }

Result<void> RedisStorage::register_subscription(const SubscriptionRegistration& registration) const { return not_yet("register_subscription"); }

Result<bool> RedisStorage::unsubscribe(const std::string& topic, const std::string& subscription_name) const { return not_yet("unsubscribe"); }

Result<bool> RedisStorage::set_subscription_active(const std::string& topic, const std::string& subscription_name, bool active) const { return not_yet("set_subscription_active"); }

Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() const { return not_yet("list_subscriptions"); }

Result<std::vector<SubEntry>> RedisStorage::list_active_subscriptions(const std::string& topic) const { return not_yet("list_active_subscriptions"); }

Result<uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_worker_ids) const { return not_yet("reap_ephemeral_subscriptions"); }

Result<TopicMessage> RedisStorage::append_topic_message(const NewTopicMessage& message) const { return not_yet("append_topic_message"); }

Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(const std::string& topic, const std::string& subscription_name, int64_t limit) const { return not_yet("read_topic_messages"); }

Result<bool> RedisStorage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const { return not_yet("ack_topic_cursor"); }

Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name, int64_t limit, int64_t visibility_ms, int64_t now) const { return not_yet("lease_topic_messages"); }

Result<bool> RedisStorage::ack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const { return not_yet("ack_message"); }

Result<bool> RedisStorage::nack_message(const std::string& topic, const std::string& subscription_name, const std::string& message_id) const { return not_yet("nack_message"); }

Result<std::vector<TopicLogStat>> RedisStorage::topic_log_stats() const { return not_yet("topic_log_stats"); }

Result<std::vector<TopicBacklogStat>> RedisStorage::topic_backlog_stats() const { return not_yet("topic_backlog_stats"); }

}  // namespace tarvon
