// TopicEntry, SubEntry and TopicMessage: a declared topic, one subscription
// of a task to a topic, and one message of a topic's log.
//
// The SQL stores keep them as rows of `topics`, `topic_subscriptions` and
// `topic_messages`; the Redis store keeps topics and subscriptions as JSON
// documents (a topic's under its name in the topics hash, a subscription's
// under its own key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/record_fields.h"

namespace tarvon {

// A topic's name is the key it is stored under, not a field.
struct TopicEntry {
  std::string mode;  // "log" for every declared topic; not restricted here
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;

  bool operator==(const TopicEntry&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<TopicEntry> topic_entry_fields[] = {
    {"mode", &TopicEntry::mode},
    {"retention_ms", &TopicEntry::retention_ms},
    {"created_at", &TopicEntry::created_at},
};

// All three array values are needed; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<TopicEntry>{"TopicEntry", topic_entry_fields};

// Identified by (`topic`, `subscription_name`).
struct SubEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::optional<std::string> owner_worker_id;  // owner of an ephemeral subscription
  int64_t created_at = 0;
  // The subscriber task's own delivery settings for the jobs it gets.
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::string mode = "fanout";  // "fanout" or "log"; not restricted here
  std::optional<std::string> cursor;  // last acknowledged message of a log subscription

  bool operator==(const SubEntry&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<SubEntry> sub_entry_fields[] = {
    {"topic", &SubEntry::topic},
    {"subscription_name", &SubEntry::subscription_name},
    {"task_name", &SubEntry::task_name},
    {"queue", &SubEntry::queue},
    {"active", &SubEntry::active},
    {"durable", &SubEntry::durable},
    {"owner_worker_id", &SubEntry::owner_worker_id},
    {"created_at", &SubEntry::created_at},
    {"priority", &SubEntry::priority},
    {"max_retries", &SubEntry::max_retries},
    {"timeout_ms", &SubEntry::timeout_ms},
    {"mode", &SubEntry::mode, Presence::Default},
    {"cursor", &SubEntry::cursor},
};

// Missing `mode` reads "fanout" (null does not); the array form needs the
// first eight values. CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<SubEntry>{"SubEntry", sub_entry_fields, "created_at"};

// One message of a topic's log.
struct TopicMessage {
  std::string id;
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;

  bool operator==(const TopicMessage&) const = default;
};

// The description: the columns of topic_messages, in order.
inline constexpr RecordField<TopicMessage> topic_message_fields[] = {
    {"id", &TopicMessage::id},
    {"topic", &TopicMessage::topic},
    {"payload", &TopicMessage::payload, FieldKind::Bytes},
    {"metadata", &TopicMessage::metadata},
    {"notes", &TopicMessage::notes},
    {"created_at", &TopicMessage::created_at},
    {"expires_at", &TopicMessage::expires_at},
};

}  // namespace tarvon
