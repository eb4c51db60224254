#include "core/records/topic.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr FieldDef kTopicFields[] = {
    {"mode", Presence::Required},
    {"retention_ms", Presence::Optional},
    {"created_at", Presence::Required},
};

DocStatus read_topic_field(DocReader& r, TopicEntry& t, size_t i) {
  switch (i) {
    case 0: return r.read_string(t.mode);
    case 1: return read_opt(r, t.retention_ms, &DocReader::read_i64);
    default: return r.read_i64(t.created_at);
  }
}

enum SubField : size_t {
  kTopic, kSubscriptionName, kTaskName, kQueue, kActive, kDurable, kOwnerWorkerId, kCreatedAt, kPriority,
  kMaxRetries, kTimeoutMs, kMode, kCursor, kSubFieldCount
};

constexpr FieldDef kSubFields[kSubFieldCount] = {
    {"topic", Presence::Required},      {"subscription_name", Presence::Required},
    {"task_name", Presence::Required},  {"queue", Presence::Required},
    {"active", Presence::Required},     {"durable", Presence::Required},
    {"owner_worker_id", Presence::Optional}, {"created_at", Presence::Required},
    {"priority", Presence::Optional},   {"max_retries", Presence::Optional},
    {"timeout_ms", Presence::Optional}, {"mode", Presence::Default},
    {"cursor", Presence::Optional},
};

DocStatus read_sub_field(DocReader& r, SubEntry& s, size_t i) {
  switch (static_cast<SubField>(i)) {
    case kTopic: return r.read_string(s.topic);
    case kSubscriptionName: return r.read_string(s.subscription_name);
    case kTaskName: return r.read_string(s.task_name);
    case kQueue: return r.read_string(s.queue);
    case kActive: return r.read_bool(s.active);
    case kDurable: return r.read_bool(s.durable);
    case kOwnerWorkerId: return read_opt(r, s.owner_worker_id, &DocReader::read_string);
    case kCreatedAt: return r.read_i64(s.created_at);
    case kPriority: return read_opt(r, s.priority, &DocReader::read_i32);
    case kMaxRetries: return read_opt(r, s.max_retries, &DocReader::read_i32);
    case kTimeoutMs: return read_opt(r, s.timeout_ms, &DocReader::read_i64);
    case kMode: return r.read_string(s.mode);
    case kCursor: return read_opt(r, s.cursor, &DocReader::read_string);
    case kSubFieldCount: break;
  }
  return {};
}

std::optional<int64_t> widen(std::optional<int32_t> v) { return v ? std::optional<int64_t>(*v) : std::nullopt; }

}  // namespace

Result<TopicEntry> TopicEntry::deserialize(std::string_view document) {
  return read_record<TopicEntry>(document, "TopicEntry", kTopicFields, std::size(kTopicFields), read_topic_field);
}

std::string write_topic_entry_document(const TopicEntry& t) {
  DocWriter w;
  w.str("mode", t.mode).opt_i64("retention_ms", t.retention_ms).i64("created_at", t.created_at);
  return std::move(w).finish();
}

Result<SubEntry> SubEntry::deserialize(std::string_view document) {
  return read_record<SubEntry>(document, "SubEntry", kSubFields, kCreatedAt + 1, read_sub_field);
}

std::string write_sub_entry_document(const SubEntry& s) {
  DocWriter w;
  w.str("topic", s.topic)
      .str("subscription_name", s.subscription_name)
      .str("task_name", s.task_name)
      .str("queue", s.queue)
      .boolean("active", s.active)
      .boolean("durable", s.durable)
      .opt_str("owner_worker_id", s.owner_worker_id)
      .i64("created_at", s.created_at)
      .opt_i64("priority", widen(s.priority))
      .opt_i64("max_retries", widen(s.max_retries))
      .opt_i64("timeout_ms", s.timeout_ms)
      .str("mode", s.mode)
      .opt_str("cursor", s.cursor);
  return std::move(w).finish();
}

}  // namespace tarvon
