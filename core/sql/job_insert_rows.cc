/*
 * Copies job and dead-letter records field by field into the row structs that the insert
 * statements take. The two jobs forms share one body and differ only in the payload. The topic
 * pair is not read from the record but from a separate optional origin.
 */
#include "core/sql/job_insert_rows.h"

namespace tarvon::sql {

// Fills everything else through the payload-free form, so a new jobs column needs adding only
// there.
JobsInsertRow jobs_insert_row(const Job& job, const std::optional<TopicOrigin>& origin) {
  JobsInsertRow row = jobs_insert_row_without_payload(job, origin);
  row.payload = job.payload;
  return row;
}

// The payload keeps the row's default. Start and completion times, result, error and progress are
// not set either, unlike in the archived row.
JobsInsertRow jobs_insert_row_without_payload(const Job& job, const std::optional<TopicOrigin>& origin) {
  JobsInsertRow row;
  row.id = job.id;
  row.queue = job.queue;
  row.task_name = job.task_name;
  // The status is stored as the enum's number, so renumbering JobStatus would change the meaning
  // of stored rows.
  row.status = static_cast<int32_t>(job.status);
  row.priority = job.priority;
  row.created_at = job.created_at;
  row.scheduled_at = job.scheduled_at;
  row.retry_count = job.retry_count;
  row.max_retries = job.max_retries;
  row.timeout_ms = job.timeout_ms;
  row.unique_key = job.unique_key;
  row.metadata = job.metadata;
  row.notes = job.notes;
  // The flag becomes an integer, 1 or 0, whereas has_deps below is assigned as it is.
  row.cancel_requested = job.cancel_requested ? 1 : 0;
  row.expires_at = job.expires_at;
  row.result_ttl_ms = job.result_ttl_ms;
  row.ns = job.ns;
  row.has_deps = job.has_deps;
  // Topic and subscription are set together or not at all; without an origin both keep the row's
  // defaults.
  if (origin) {
    row.topic = origin->topic;
    row.subscription_name = origin->subscription;
  }
  row.debounce_key = job.debounce_key;
  row.enqueued_by = job.enqueued_by;
  return row;
}

// Carries the outcome of the run (started_at, completed_at, result, error, progress) but not
// has_deps, the topic pair or debounce_key.
ArchivedJobsInsertRow archived_jobs_insert_row(const Job& job) {
  ArchivedJobsInsertRow row;
  row.id = job.id;
  row.queue = job.queue;
  row.task_name = job.task_name;
  row.payload = job.payload;
  row.status = static_cast<int32_t>(job.status);
  row.priority = job.priority;
  row.created_at = job.created_at;
  row.scheduled_at = job.scheduled_at;
  row.started_at = job.started_at;
  row.completed_at = job.completed_at;
  row.retry_count = job.retry_count;
  row.max_retries = job.max_retries;
  row.result = job.result;
  row.error = job.error;
  row.timeout_ms = job.timeout_ms;
  row.unique_key = job.unique_key;
  row.progress = job.progress;
  row.metadata = job.metadata;
  row.notes = job.notes;
  row.cancel_requested = job.cancel_requested ? 1 : 0;
  row.expires_at = job.expires_at;
  row.result_ttl_ms = job.result_ttl_ms;
  row.ns = job.ns;
  row.enqueued_by = job.enqueued_by;
  return row;
}

// The entry has an id of its own; the job it came from is kept apart in original_job_id. Likewise
// retry_count and dlq_retry_count are copied as separate counters.
DeadLetterInsertRow dead_letter_insert_row(const DeadJobEntry& entry, const std::optional<TopicOrigin>& origin) {
  DeadLetterInsertRow row;
  row.id = entry.id;
  row.original_job_id = entry.original_job_id;
  row.queue = entry.queue;
  row.task_name = entry.task_name;
  row.payload = entry.payload;
  row.error = entry.error;
  row.retry_count = entry.retry_count;
  row.failed_at = entry.failed_at;
  row.metadata = entry.metadata;
  row.notes = entry.notes;
  row.priority = entry.priority;
  row.max_retries = entry.max_retries;
  row.timeout_ms = entry.timeout_ms;
  row.result_ttl_ms = entry.result_ttl_ms;
  row.ns = entry.ns;
  row.dlq_retry_count = entry.dlq_retry_count;
  if (origin) {
    row.topic = origin->topic;
    row.subscription_name = origin->subscription;
  }
  row.shed = entry.shed;
  row.origin_job_id = entry.origin_job_id;
  row.job_metadata = entry.job_metadata;
  row.enqueued_by = entry.enqueued_by;
  return row;
}

}  // namespace tarvon::sql
