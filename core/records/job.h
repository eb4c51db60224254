// Job: the stored job record, and JobStatus, its state.
//
// The SQL stores keep a job's fields in columns of the same names; the Redis
// store keeps it as one JSON document (write_record / read_record<Job>).
// A Job owns all its texts and byte strings; copies are deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

// Opaque byte strings (payloads, results).
using Bytes = std::string;

enum class JobStatus : uint8_t {
  Pending = 0,
  Running = 1,
  Complete = 2,
  Failed = 3,
  Dead = 4,
  Cancelled = 5,
};

// "Pending", "Running", ...: the word of the job document. A value outside
// the six has the word of pending, as job_status_from_number reads it.
std::string_view job_status_document_word(JobStatus s);
// "pending", "running", ...: the word Python sees and status filters take
// (outside the six: "pending").
std::string_view job_status_lower_word(JobStatus s);
// A stored status number: 0..5 read as that status, anything else as pending.
JobStatus job_status_from_number(int64_t n);
// The Python filter words: the lower-case words, "completed" also meaning complete.
std::optional<JobStatus> job_status_from_lower_word(std::string_view word);

struct Job {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;  // `namespace`; absent means the default scope
  bool has_deps = false;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;

  bool operator==(const Job&) const = default;
};

// Reads a `status` value: a JSON string holding a document word, or the
// one-member object form {"Dead":null}.
Result<JobStatus> deserialize_job_status(std::string_view document);

// A status is kept as its document word in documents and its number in columns.
template <>
struct StoredEnum<JobStatus> {
  static std::string_view word(JobStatus s) { return job_status_document_word(s); }
  static DocStatus read(DocReader& r, JobStatus& out);
  static JobStatus from_number(int64_t n) { return job_status_from_number(n); }
};

// The description: the job document's keys in order, which are also the
// columns of jobs and archived_jobs (core/sql/record_columns.h says which
// of them each table's lists leave out or add). `cancel_requested` is kept in
// an integer column.
inline constexpr RecordField<Job, JobStatus> job_fields[] = {
    {"id", &Job::id},
    {"queue", &Job::queue},
    {"task_name", &Job::task_name},
    {"payload", &Job::payload, FieldKind::Bytes},
    {"status", &Job::status},
    {"priority", &Job::priority},
    {"created_at", &Job::created_at},
    {"scheduled_at", &Job::scheduled_at},
    {"started_at", &Job::started_at},
    {"completed_at", &Job::completed_at},
    {"retry_count", &Job::retry_count},
    {"max_retries", &Job::max_retries},
    {"result", &Job::result, FieldKind::Bytes},
    {"error", &Job::error},
    {"timeout_ms", &Job::timeout_ms},
    {"unique_key", &Job::unique_key},
    {"progress", &Job::progress},
    {"metadata", &Job::metadata},
    {"notes", &Job::notes},
    {"cancel_requested", &Job::cancel_requested, FieldKind::IntFlag},
    {"expires_at", &Job::expires_at},
    {"result_ttl_ms", &Job::result_ttl_ms},
    {"namespace", &Job::ns},
    {"has_deps", &Job::has_deps, Presence::Default},
    {"debounce_key", &Job::debounce_key},
    {"enqueued_by", &Job::enqueued_by},
};

// The job document: all 26 members in declaration order, compact, absent
// optionals as null, bytes as arrays of decimal byte values. Read under the
// record-document rules; CoreError::Json on any fault, with the reader's
// message and position.
template <>
inline constexpr DescribedDocument described_document<Job>{"Job", job_fields, "namespace"};

}  // namespace tarvon
