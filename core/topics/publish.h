// Publishing one payload to a topic: the message goes to the topic's log
// when the topic needs one, and one job goes to every active fan-out
// subscription, through the quota gate.
//
// The topic needs a log when one of its active subscriptions is in mode
// log, or when it is declared as a log topic (then the message expires at
// the publisher's expiry, else at now + the topic's retention, saturating,
// else never). The append and the fan-out are separate store operations: a
// failed fan-out leaves the appended message in the log.
//
// Stateless; any thread. The functions other than publish are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/topic.h"
#include "core/storage/enqueue_request.h"

namespace tarvon {

class Storage;

// One publish, its durations already in milliseconds and its instants
// absolute.
struct PublishRequest {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> ns;
  // Each overrides the subscription's own setting, which overrides the
  // queue's default below.
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  int64_t scheduled_at = 0;
  int64_t default_timeout_ms = 0;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
};

// The fan-out job's notes: the publisher's notes when they are a JSON
// object (else an empty object) with "topic" and "subscription" set, as
// compact JSON with its keys in byte order. Never fails.
std::string topic_origin_notes(const std::optional<std::string>& publisher_notes, const std::string& topic,
                               const std::string& subscription);

// key "::" len(topic) ":" len(subscription) ":" topic subscription: the
// lengths keep ("ab", "c") and ("a", "bc") apart.
std::string derived_unique_key(const std::string& idempotency_key, const std::string& topic,
                               const std::string& subscription);

// The job one fan-out subscription gets.
EnqueueRequest fanout_request(const PublishRequest& request, const SubEntry& subscription);

// The jobs the gate returned, one per active fan-out subscription in the
// store's order (a shed one as its dead record); empty when there is none.
// With an idempotency key, a live job already holding a derived key comes
// back instead of a new one.
Result<std::vector<Job>> publish(const Storage& storage, const PublishRequest& request);

}  // namespace tarvon
