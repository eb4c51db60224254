/*
 * Turns one publish into store writes. The active subscriptions are read once, and that one list
 * serves both the decision to log and the fan-out. The decision looks at the topic record only
 * when no subscription settles it. A needed log append comes first, then one request is built for
 * each remaining subscription and the batch goes to the quota gate. The first error ends the
 * publish and is returned.
 */
#include "core/topics/publish.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/json_text.h"
#include "core/quota/quota_gate.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

bool is_log(const SubEntry& s) { return s.mode == "log"; }

// Where the message goes: nowhere, or the log with this expiry.
struct LogDecision {
  bool append = false;
  std::optional<int64_t> expires_at;
};

// An active log subscription settles the decision before the topic is read, so the topic's
// retention plays no part then: without a publisher expiry the message has none.
Result<LogDecision> decide_log(const Storage& storage, const PublishRequest& r, const std::vector<SubEntry>& subs) {
  for (const SubEntry& s : subs) {
    if (is_log(s)) return LogDecision{true, r.expires_at};
  }
  // Two layers: the outer result is a failed read, the inner optional is empty when the store has
  // no such topic. An unknown topic is not an error, it just needs no log.
  auto topic = storage.get_topic(r.topic);
  if (!topic) return fail(std::move(topic.error()));
  if (!*topic || (*topic)->mode != TopicMode::Log) return LogDecision{};
  if (r.expires_at) return LogDecision{true, r.expires_at};
  if ((*topic)->retention_ms) return LogDecision{true, sat_add(now_unix_ms(), *(*topic)->retention_ms)};
  return LogDecision{true, std::nullopt};
}

}  // namespace

std::string topic_origin_notes(const std::optional<std::string>& publisher_notes, const std::string& topic,
                               const std::string& subscription) {
  nlohmann::json doc = nlohmann::json::object();
  if (publisher_notes) {
    nlohmann::json parsed = parse_json_text(*publisher_notes);
    // Notes that do not parse to an object leave doc as the empty object, so the two assignments
    // below work on an object whatever the publisher sent.
    if (parsed.is_object()) doc = std::move(parsed);
  }
  // Set after the publisher's members, so a "topic" or "subscription" of its own is overwritten.
  doc["topic"] = topic;
  doc["subscription"] = subscription;
  // nlohmann's object is a std::map: keys come out in byte order. Text that
  // is not valid UTF-8 is replaced rather than failing the publish.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string derived_unique_key(const std::string& idempotency_key, const std::string& topic,
                               const std::string& subscription) {
  return idempotency_key + "::" + std::to_string(topic.size()) + ":" + std::to_string(subscription.size()) + ":" +
         topic + subscription;
}

EnqueueRequest fanout_request(const PublishRequest& r, const SubEntry& s) {
  EnqueueRequest e;
  e.task_name = s.task_name;
  e.queue = s.queue;
  e.payload = r.payload;
  // Presence decides, not value: a publisher's 0 wins over a subscription's 7, and the default
  // counts only when both are absent.
  e.priority = r.priority.value_or(s.priority.value_or(r.default_priority));
  e.max_retries = r.max_retries.value_or(s.max_retries.value_or(r.default_max_retries));
  e.timeout_ms = r.timeout_ms.value_or(s.timeout_ms.value_or(r.default_timeout_ms));
  e.scheduled_at = r.scheduled_at;
  e.expires_at = r.expires_at;
  e.result_ttl_ms = r.result_ttl_ms;
  // Each subscription needs its own key; the bare idempotency key would make the jobs of one
  // publish collide with each other.
  if (r.idempotency_key) e.unique_key = derived_unique_key(*r.idempotency_key, r.topic, s.subscription_name);
  e.metadata = r.metadata;
  e.notes = topic_origin_notes(r.notes, r.topic, s.subscription_name);
  e.ns = r.ns;
  return e;
}

Result<std::vector<Job>> publish(const Storage& storage, const PublishRequest& request) {
  auto subs = storage.list_active_subscriptions(request.topic);
  if (!subs) return fail(std::move(subs.error()));
  auto log = decide_log(storage, request, *subs);
  if (!log) return fail(std::move(log.error()));
  if (log->append) {
    NewTopicMessage m{request.topic, request.payload, request.metadata, request.notes, log->expires_at};
    auto appended = storage.append_topic_message(m);
    if (!appended) return fail(std::move(appended.error()));
  }
  std::vector<EnqueueRequest> jobs;
  for (const SubEntry& s : *subs) {
    if (!is_log(s)) jobs.push_back(fanout_request(request, s));
  }
  // With only log subscriptions, or none, the gate is not called at all.
  if (jobs.empty()) return std::vector<Job>();
  if (!request.idempotency_key) return gate_enqueue_batch(storage, jobs);
  auto unique = gate_enqueue_unique_batch(storage, jobs);
  if (!unique) return fail(std::move(unique.error()));
  // Only the job is kept from each result, so the caller gets the same shape as from the batch
  // without keys.
  std::vector<Job> out;
  out.reserve(unique->size());
  for (UniqueEnqueueResult& u : *unique) out.push_back(std::move(u.job));
  return out;
}

}  // namespace tarvon
