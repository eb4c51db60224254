#include "core/records/job.h"

#include <array>

#include "core/base/doc_reader.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr std::array<std::string_view, 6> kDocWords = {"Pending", "Running", "Complete",
                                                       "Failed",  "Dead",    "Cancelled"};
constexpr std::array<std::string_view, 6> kLowerWords = {"pending", "running", "complete",
                                                         "failed",  "dead",    "cancelled"};

enum JobField : size_t {
  kId, kQueue, kTaskName, kPayload, kStatus, kPriority, kCreatedAt, kScheduledAt, kStartedAt, kCompletedAt,
  kRetryCount, kMaxRetries, kResult, kError, kTimeoutMs, kUniqueKey, kProgress, kMetadata, kNotes,
  kCancelRequested, kExpiresAt, kResultTtlMs, kNamespace, kHasDeps, kDebounceKey, kEnqueuedBy, kJobFieldCount
};

constexpr FieldDef kJobFields[kJobFieldCount] = {
    {"id", Presence::Required},           {"queue", Presence::Required},
    {"task_name", Presence::Required},    {"payload", Presence::Required},
    {"status", Presence::Required},       {"priority", Presence::Required},
    {"created_at", Presence::Required},   {"scheduled_at", Presence::Required},
    {"started_at", Presence::Optional},   {"completed_at", Presence::Optional},
    {"retry_count", Presence::Required},  {"max_retries", Presence::Required},
    {"result", Presence::Optional},       {"error", Presence::Optional},
    {"timeout_ms", Presence::Required},   {"unique_key", Presence::Optional},
    {"progress", Presence::Optional},     {"metadata", Presence::Optional},
    {"notes", Presence::Optional},        {"cancel_requested", Presence::Required},
    {"expires_at", Presence::Optional},   {"result_ttl_ms", Presence::Optional},
    {"namespace", Presence::Optional},    {"has_deps", Presence::Default},
    {"debounce_key", Presence::Optional}, {"enqueued_by", Presence::Optional},
};

// The array form may end after `namespace`, `has_deps` or `debounce_key`.
constexpr size_t kJobMinArrayLen = kNamespace + 1;

template <typename T>
DocStatus read_opt(std::optional<T>& out, DocStatus (DocReader::*reader)(T&), DocReader& r) {
  T v{};
  TARVON_DOC_TRY((r.*reader)(v));
  out = std::move(v);
  return {};
}

DocStatus read_status(DocReader& r, JobStatus& out) {
  size_t idx = 0;
  TARVON_DOC_TRY(r.read_enum(kDocWords, idx));
  out = static_cast<JobStatus>(idx);
  return {};
}

DocStatus read_job_field(DocReader& r, Job& j, size_t i) {
  switch (static_cast<JobField>(i)) {
    case kId: return r.read_string(j.id);
    case kQueue: return r.read_string(j.queue);
    case kTaskName: return r.read_string(j.task_name);
    case kPayload: return r.read_bytes(j.payload);
    case kStatus: return read_status(r, j.status);
    case kPriority: return r.read_i32(j.priority);
    case kCreatedAt: return r.read_i64(j.created_at);
    case kScheduledAt: return r.read_i64(j.scheduled_at);
    case kStartedAt: return read_opt(j.started_at, &DocReader::read_i64, r);
    case kCompletedAt: return read_opt(j.completed_at, &DocReader::read_i64, r);
    case kRetryCount: return r.read_i32(j.retry_count);
    case kMaxRetries: return r.read_i32(j.max_retries);
    case kResult: return read_opt(j.result, &DocReader::read_bytes, r);
    case kError: return read_opt(j.error, &DocReader::read_string, r);
    case kTimeoutMs: return r.read_i64(j.timeout_ms);
    case kUniqueKey: return read_opt(j.unique_key, &DocReader::read_string, r);
    case kProgress: return read_opt(j.progress, &DocReader::read_i32, r);
    case kMetadata: return read_opt(j.metadata, &DocReader::read_string, r);
    case kNotes: return read_opt(j.notes, &DocReader::read_string, r);
    case kCancelRequested: return r.read_bool(j.cancel_requested);
    case kExpiresAt: return read_opt(j.expires_at, &DocReader::read_i64, r);
    case kResultTtlMs: return read_opt(j.result_ttl_ms, &DocReader::read_i64, r);
    case kNamespace: return read_opt(j.ns, &DocReader::read_string, r);
    case kHasDeps: return r.read_bool(j.has_deps);
    case kDebounceKey: return read_opt(j.debounce_key, &DocReader::read_string, r);
    case kEnqueuedBy: return read_opt(j.enqueued_by, &DocReader::read_string, r);
    case kJobFieldCount: break;
  }
  return {};
}

}  // namespace

// A value outside the six (a status number cast unchecked) reads as
// pending here too, instead of indexing past the words.
std::string_view job_status_document_word(JobStatus s) {
  return kDocWords[static_cast<size_t>(job_status_from_number(static_cast<int64_t>(s)))];
}

std::string_view job_status_lower_word(JobStatus s) {
  return kLowerWords[static_cast<size_t>(job_status_from_number(static_cast<int64_t>(s)))];
}

JobStatus job_status_from_number(int64_t n) {
  if (n < 0 || n > 5) return JobStatus::Pending;
  return static_cast<JobStatus>(n);
}

std::optional<JobStatus> job_status_from_lower_word(std::string_view word) {
  if (word == "completed") return JobStatus::Complete;
  for (size_t i = 0; i < kLowerWords.size(); ++i) {
    if (kLowerWords[i] == word) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

Result<Job> Job::deserialize(std::string_view document) {
  Job job;
  auto st = read_record_document(document, "Job", kJobFields, kJobMinArrayLen,
                                 [&](DocReader& r, size_t i) { return read_job_field(r, job, i); });
  if (!st) return fail(st.error());
  return job;
}

Result<JobStatus> deserialize_job_status(std::string_view document) {
  DocReader r(document);
  JobStatus s = JobStatus::Pending;
  DocStatus st = read_status(r, s);
  if (st) st = r.finish();
  if (!st) return fail(CoreError::json(st.error().text()));
  return s;
}

std::string write_job_document(const Job& j) {
  DocWriter w;
  w.str("id", j.id)
      .str("queue", j.queue)
      .str("task_name", j.task_name)
      .bytes("payload", j.payload)
      .str("status", job_status_document_word(j.status))
      .i64("priority", j.priority)
      .i64("created_at", j.created_at)
      .i64("scheduled_at", j.scheduled_at)
      .opt_i64("started_at", j.started_at)
      .opt_i64("completed_at", j.completed_at)
      .i64("retry_count", j.retry_count)
      .i64("max_retries", j.max_retries)
      .opt_bytes("result", j.result)
      .opt_str("error", j.error)
      .i64("timeout_ms", j.timeout_ms)
      .opt_str("unique_key", j.unique_key)
      .opt_i64("progress", j.progress ? std::optional<int64_t>(*j.progress) : std::nullopt)
      .opt_str("metadata", j.metadata)
      .opt_str("notes", j.notes)
      .boolean("cancel_requested", j.cancel_requested)
      .opt_i64("expires_at", j.expires_at)
      .opt_i64("result_ttl_ms", j.result_ttl_ms)
      .opt_str("namespace", j.ns)
      .boolean("has_deps", j.has_deps)
      .opt_str("debounce_key", j.debounce_key)
      .opt_str("enqueued_by", j.enqueued_by);
  return std::move(w).finish();
}

}  // namespace tarvon
