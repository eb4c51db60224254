// The topic front: plain dispatch, and the reaper election in front of the
// reap of ephemeral subscriptions.
#include <cstdint>

#include "core/base/clock.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

// One process of a deployment sweeps: the same lock and term as the reap of
// dead workers, so the leader of one is the leader of both.
constexpr std::string_view kReaperLock = "tarvon:reaper";
constexpr int64_t kReaperTtlMs = 15000;

using Messages = std::vector<TopicMessage>;

}  // namespace

Result<void> Storage::declare_topic(const std::string& name, TopicMode mode,
                                    std::optional<int64_t> retention_ms) const {
  return backend_->declare_topic(name, mode, retention_ms);
}

Result<std::optional<DeclaredTopic>> Storage::get_topic(const std::string& name) const {
  return backend_->get_topic(name);
}

Result<std::vector<DeclaredTopic>> Storage::list_declared_topics() const { return backend_->list_declared_topics(); }

Result<void> Storage::register_subscription(const SubscriptionRegistration& registration) const {
  return backend_->register_subscription(registration);
}

Result<bool> Storage::unsubscribe(const std::string& topic, const std::string& subscription_name) const {
  return backend_->unsubscribe(topic, subscription_name);
}

Result<bool> Storage::set_subscription_active(const std::string& topic, const std::string& subscription_name,
                                              bool active) const {
  return backend_->set_subscription_active(topic, subscription_name, active);
}

Result<std::vector<SubEntry>> Storage::list_subscriptions() const { return backend_->list_subscriptions(); }

Result<std::vector<SubEntry>> Storage::list_active_subscriptions(const std::string& topic) const {
  return backend_->list_active_subscriptions(topic);
}

Result<uint64_t> Storage::reap_ephemeral_subscriptions(const std::optional<std::string>& worker_id) const {
  if (worker_id) {
    auto leader = hold_lock(kReaperLock, *worker_id, kReaperTtlMs);
    if (!leader) return fail(std::move(leader.error()));
    if (!*leader) return uint64_t{0};
  }
  // A registered worker owns its subscriptions: the registry reaper takes
  // out the workers whose heartbeats stopped, as the live workers judge it
  // on their own clocks, never by comparing this process's clock with the
  // heartbeats others stamped.
  auto beats = backend_->list_worker_beats();
  if (!beats) return fail(std::move(beats.error()));
  std::vector<std::string> registered;
  registered.reserve(beats->size());
  for (WorkerBeat& beat : *beats) registered.push_back(std::move(beat.worker_id));
  return backend_->reap_ephemeral_subscriptions(registered);
}

Result<TopicMessage> Storage::append_topic_message(const NewTopicMessage& message) const {
  return backend_->append_topic_message(message);
}

Result<Messages> Storage::read_topic_messages(const std::string& topic, const std::string& subscription_name,
                                              int64_t limit) const {
  return backend_->read_topic_messages(topic, subscription_name, limit);
}

Result<bool> Storage::ack_topic_cursor(const std::string& topic, const std::string& subscription_name,
                                       const std::string& message_id) const {
  return backend_->ack_topic_cursor(topic, subscription_name, message_id);
}

Result<Messages> Storage::lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                               int64_t limit, int64_t visibility_ms) const {
  return backend_->lease_topic_messages(topic, subscription_name, limit, visibility_ms);
}

Result<bool> Storage::ack_message(const std::string& topic, const std::string& subscription_name,
                                  const std::string& message_id) const {
  return backend_->ack_message(topic, subscription_name, message_id);
}

Result<bool> Storage::nack_message(const std::string& topic, const std::string& subscription_name,
                                   const std::string& message_id) const {
  return backend_->nack_message(topic, subscription_name, message_id);
}

Result<std::vector<TopicLogStat>> Storage::topic_log_stats() const { return backend_->topic_log_stats(); }

Result<std::vector<TopicBacklogStat>> Storage::topic_backlog_stats() const { return backend_->topic_backlog_stats(); }

}  // namespace tarvon
