#include "core/records/dead_letter.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

enum Field : size_t {
  kId, kOriginalJobId, kQueue, kTaskName, kPayload, kError, kRetryCount, kFailedAt, kMetadata, kNotes,
  kPriority, kMaxRetries, kTimeoutMs, kResultTtlMs, kNamespace, kDlqRetryCount, kShed, kOriginJobId,
  kJobMetadata, kEnqueuedBy, kFieldCount
};

constexpr FieldDef kFields[kFieldCount] = {
    {"id", Presence::Required},           {"original_job_id", Presence::Required},
    {"queue", Presence::Required},        {"task_name", Presence::Required},
    {"payload", Presence::Required},      {"error", Presence::Optional},
    {"retry_count", Presence::Required},  {"failed_at", Presence::Required},
    {"metadata", Presence::Optional},     {"notes", Presence::Optional},
    {"priority", Presence::Required},     {"max_retries", Presence::Required},
    {"timeout_ms", Presence::Required},   {"result_ttl_ms", Presence::Optional},
    {"namespace", Presence::Optional},    {"dlq_retry_count", Presence::Default},
    {"shed", Presence::Default},          {"origin_job_id", Presence::Optional},
    {"job_metadata", Presence::Optional}, {"enqueued_by", Presence::Optional},
};

// The array form may end after `result_ttl_ms`.
constexpr size_t kMinArrayLen = kResultTtlMs + 1;

DocStatus read_field(DocReader& r, DeadJobEntry& e, size_t i) {
  switch (static_cast<Field>(i)) {
    case kId: return r.read_string(e.id);
    case kOriginalJobId: return r.read_string(e.original_job_id);
    case kQueue: return r.read_string(e.queue);
    case kTaskName: return r.read_string(e.task_name);
    case kPayload: return r.read_bytes(e.payload);
    case kError: return read_opt(r, e.error, &DocReader::read_string);
    case kRetryCount: return r.read_i32(e.retry_count);
    case kFailedAt: return r.read_i64(e.failed_at);
    case kMetadata: return read_opt(r, e.metadata, &DocReader::read_string);
    case kNotes: return read_opt(r, e.notes, &DocReader::read_string);
    case kPriority: return r.read_i32(e.priority);
    case kMaxRetries: return r.read_i32(e.max_retries);
    case kTimeoutMs: return r.read_i64(e.timeout_ms);
    case kResultTtlMs: return read_opt(r, e.result_ttl_ms, &DocReader::read_i64);
    case kNamespace: return read_opt(r, e.ns, &DocReader::read_string);
    case kDlqRetryCount: return r.read_i32(e.dlq_retry_count);
    case kShed: return r.read_bool(e.shed);
    case kOriginJobId: return read_opt(r, e.origin_job_id, &DocReader::read_string);
    case kJobMetadata: return read_opt(r, e.job_metadata, &DocReader::read_string);
    case kEnqueuedBy: return read_opt(r, e.enqueued_by, &DocReader::read_string);
    case kFieldCount: break;
  }
  return {};
}

}  // namespace

Result<DeadJobEntry> DeadJobEntry::deserialize(std::string_view document) {
  return read_record<DeadJobEntry>(document, "DeadJobEntry", kFields, kMinArrayLen, read_field);
}

std::string write_dead_job_entry_document(const DeadJobEntry& e) {
  DocWriter w;
  w.str("id", e.id)
      .str("original_job_id", e.original_job_id)
      .str("queue", e.queue)
      .str("task_name", e.task_name)
      .bytes("payload", e.payload)
      .opt_str("error", e.error)
      .i64("retry_count", e.retry_count)
      .i64("failed_at", e.failed_at)
      .opt_str("metadata", e.metadata)
      .opt_str("notes", e.notes)
      .i64("priority", e.priority)
      .i64("max_retries", e.max_retries)
      .i64("timeout_ms", e.timeout_ms)
      .opt_i64("result_ttl_ms", e.result_ttl_ms)
      .opt_str("namespace", e.ns)
      .i64("dlq_retry_count", e.dlq_retry_count)
      .boolean("shed", e.shed)
      .opt_str("origin_job_id", e.origin_job_id)
      .opt_str("job_metadata", e.job_metadata)
      .opt_str("enqueued_by", e.enqueued_by);
  return std::move(w).finish();
}

}  // namespace tarvon
