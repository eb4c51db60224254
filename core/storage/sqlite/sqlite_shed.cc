// Jobs the namespace quota shed: each is written as a job row, moved to the
// dead-letter table with the quota's note as its metadata, and archived as
// dead, all in one transaction.
#include <algorithm>
#include <utility>

#include "core/storage/dead_letter_entry.h"
#include "core/storage/sql/delete_statements.h"
#include "core/storage/sql/catalog_jobs.h"
#include "core/storage/sql/insert_rows.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sql/job_rows.h"
#include "core/storage/sqlite/sqlite_coord_run.h"
#include "core/storage/sqlite/sqlite_enqueue_sql.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/util/clock.h"

namespace tarvon {
namespace {

// Copies the entry field by field. The topic and subscription come separately because they are
// read from the job's notes, and both stay unset for a job that has no topic origin.
sql::DeadLetterInsertRow dead_letter_row(const DeadJobEntry& e, const std::optional<TopicOrigin>& origin) {
  sql::DeadLetterInsertRow row;
  row.id = e.id;
  row.original_job_id = e.original_job_id;
  row.queue = e.queue;
  row.task_name = e.task_name;
  row.payload = e.payload;
  row.error = e.error;
  row.retry_count = e.retry_count;
  row.failed_at = e.failed_at;
  row.metadata = e.metadata;
  row.notes = e.notes;
  row.priority = e.priority;
  row.max_retries = e.max_retries;
  row.timeout_ms = e.timeout_ms;
  row.result_ttl_ms = e.result_ttl_ms;
  row.ns = e.ns;
  row.dlq_retry_count = e.dlq_retry_count;
  if (origin) {
    row.topic = origin->topic;
    row.subscription_name = origin->subscription;
  }
  row.shed = e.shed;
  row.origin_job_id = e.origin_job_id;
  row.job_metadata = e.job_metadata;
  row.enqueued_by = e.enqueued_by;
  return row;
}

// Flattens a job into the archive's columns: the status becomes its integer value and the cancel
// flag becomes 1 or 0. A column added to the archive has to be copied here as well, or archived
// jobs lose it.
sql::ArchivedJobsInsertRow archived_row(const Job& j) {
  sql::ArchivedJobsInsertRow row;
  row.id = j.id;
  row.queue = j.queue;
  row.task_name = j.task_name;
  row.payload = j.payload;
  row.status = static_cast<int32_t>(j.status);
  row.priority = j.priority;
  row.created_at = j.created_at;
  row.scheduled_at = j.scheduled_at;
  row.started_at = j.started_at;
  row.completed_at = j.completed_at;
  row.retry_count = j.retry_count;
  row.max_retries = j.max_retries;
  row.result = j.result;
  row.error = j.error;
  row.timeout_ms = j.timeout_ms;
  row.unique_key = j.unique_key;
  row.progress = j.progress;
  row.metadata = j.metadata;
  row.notes = j.notes;
  row.cancel_requested = j.cancel_requested ? 1 : 0;
  row.expires_at = j.expires_at;
  row.result_ttl_ms = j.result_ttl_ms;
  row.ns = j.ns;
  row.enqueued_by = j.enqueued_by;
  return row;
}

// Copies the final job into the archive and removes its live rows.
Result<void> archive_job(PooledConn& c, const Job& j) {
  // The archive insert runs first, so an id already in the archive stops the loop before any live
  // row is deleted. The job's steps and execution claims go with it. The function has no
  // transaction of its own and relies on the caller's to undo a partial run.
  for (const sql::Statement& s : {sql::archived_jobs_insert(archived_row(j)), sql::jobs_by_id_delete(j.id),
                                  sql::job_steps_by_job_delete(j.id), sql::execution_claims_by_job_delete(j.id)}) {
    if (auto r = execute_statement(c.conn, s); !r) return fail(std::move(r.error()));
  }
  return {};
}

// Writes the job's dead-letter entry and, when its row is live, archives
// the stored row as dead.
Result<void> dead_letter_shed_job(PooledConn& c, const Job& j, const std::string& error, std::string_view note,
                                  int64_t now) {
  // Here the note becomes the entry's metadata. The job's own metadata is kept apart, in
  // job_metadata.
  const DeadJobEntry entry = build_dead_job_entry(j, error, std::string(note), /*shed=*/true, now);
  const auto row = dead_letter_row(entry, extract_topic_origin(j.notes));
  if (auto r = execute_statement(c.conn, sql::dead_letter_insert(row)); !r) return fail(std::move(r.error()));
  // Reads the row back instead of archiving the job passed in, so the archive holds what the table
  // really stored.
  auto stored = enqueue_sql::first_job(c.conn, sql::jobs_by_id_select(j.id), sql::job_from_select_row);
  if (!stored) return fail(std::move(stored.error()));
  // Without a live row there is nothing to move, and the dead-letter entry alone is the record.
  if (!*stored) return {};
  Job dead = std::move(**stored);
  // Only status, error and completion time are replaced; the remaining fields are archived as
  // stored.
  dead.status = JobStatus::Dead;
  dead.error = error;
  dead.completed_at = now;
  return archive_job(c, dead);
}

}  // namespace

// Runs inside a transaction the caller has already begun, and returns at the first error so that
// the caller can roll back every job. errors[i] is the reason for jobs[i].
Result<void> SqliteStorage::record_shed_jobs_tx(PooledConn& c, const std::vector<Job>& jobs,
                                                const std::vector<std::string>& errors, std::string_view note,
                                                int64_t now) {
  // Stops at the shorter list, so a job without a matching error is skipped, not read out of
  // bounds.
  const size_t n = std::min(jobs.size(), errors.size());
  for (size_t i = 0; i < n; ++i) {
    // A shed job holds no key, so it never blocks a later enqueue of it.
    Job copy = jobs[i];
    // Clearing the copy leaves the caller's job untouched. The same copy feeds the insert, so the
    // archived row, which is read back from it, has no key either.
    copy.unique_key.reset();
    copy.debounce_key.reset();
    const auto row = enqueue_sql::make_job_insert_row(copy, extract_topic_origin(copy.notes));
    if (auto r = execute_statement(c.conn, sql::jobs_insert(row)); !r) return fail(std::move(r.error()));
    // The insert above has to come first: this step looks the row up by id and would otherwise
    // skip the archive.
    if (auto r = dead_letter_shed_job(c, copy, errors[i], note, now); !r) return r;
  }
  return {};
}

// Collects all the reasons before it opens the transaction, so one job without a reason refuses
// the whole call with nothing written.
Result<void> SqliteStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const {
  std::vector<std::string> errors;
  errors.reserve(jobs.size());
  for (const Job& j : jobs) {
    if (!j.error) return fail(CoreError::other("shed job " + j.id + " carries no dead-letter reason"));
    errors.push_back(*j.error);
  }
  // One timestamp for the whole call, so jobs shed together share the same completion time.
  const int64_t now = now_unix_ms();
  // An immediate transaction takes the write lock at the start, not at the first insert. An error
  // returned from the callback undoes all the jobs.
  return with_immediate_transaction([&](PooledConn& c) { return record_shed_jobs_tx(c, jobs, errors, note, now); });
}

}  // namespace tarvon
