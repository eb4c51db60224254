/*
 * Builds sample jobs and requests and writes rows straight into a SQLite store, so that a test can
 * start from a chosen state. The job builders stack: running_job starts from pending_job, which
 * starts from sample_job, so a changed default lower down reaches the ones above. The insert
 * helpers render the sql layer's statements for SQLite and run them through run_rendered, which
 * reports the first failure of prepare, bind or step.
 */
#include "core/testing/job_fixtures.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/bind.h"
#include "core/sql/dialect.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/render.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/storage/sqlstore/statements.h"
#include "core/testing/sample_records.h"

namespace tarvon::testing {
namespace {

// The placeholders are filled by position, so their order must stay that of the bind list in
// insert_live_job, with the id last.
constexpr std::string_view kLateColumnsUpdate =
    "UPDATE jobs SET started_at = ?, completed_at = ?, result = ?, error = ?, progress = ? WHERE id = ?";

// Steps once, which is enough for a statement that returns no rows; a row that comes back is
// ignored.
Result<void> run_rendered(const SqliteStorage& store, const std::string& sql, const std::vector<sql::Bind>& binds) {
  return store.with_connection([&](PooledConn& c) -> Result<void> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto r = bind_sqlite(*stmt, binds); !r) return r;
    auto done = stmt->step();
    if (!done) return fail(std::move(done.error()));
    return {};
  });
}

// Tests whether the values are present, not what they are, so a started_at of 0 counts.
bool has_late_columns(const Job& j) {
  return j.started_at || j.completed_at || j.result || j.error || j.progress;
}

}  // namespace

// The payload is given its length of 2 explicitly, and its bytes are not printable text.
Job sample_job(std::string id, int64_t created_at) {
  Job j = minimal_job(std::move(id), "default", "task", created_at);
  j.payload = std::string("\x01\x02", 2);
  j.max_retries = 3;
  j.timeout_ms = 30000;
  return j;
}

::testing::AssertionResult pending_again(const Job& job, int64_t due_at) {
  // The first mismatch is the one reported: status, then due time, then a started_at left over
  // from the earlier run.
  if (job.status != JobStatus::Pending) {
    return ::testing::AssertionFailure() << "status " << static_cast<int>(job.status) << ", not pending";
  }
  if (job.scheduled_at != due_at) {
    return ::testing::AssertionFailure() << "due at " << job.scheduled_at << ", not " << due_at;
  }
  if (job.started_at) return ::testing::AssertionFailure() << "still started at " << *job.started_at;
  return ::testing::AssertionSuccess();
}

Result<void> run_statement(const SqliteStorage& store, const sql::Statement& statement) {
  const sql::Rendered rendered = sql::render(statement, sql::Dialect::Sqlite);
  return run_rendered(store, rendered.sql, rendered.binds);
}

Result<SqliteStorage> open_single_connection_store(const std::string& path, std::chrono::milliseconds wait) {
  SqlitePoolOptions options = SqliteStorage::pool_options(path, 1);
  options.connection_timeout = wait;
  return SqliteStorage::open_with(options, true);
}

// Gives -1 when the query has no row or fails. A failure also fails the test, while a missing row
// does not, so a stored -1 looks the same as no row.
int64_t query_int(const SqliteStorage& store, const std::string& sql) {
  auto r = store.with_connection([&](PooledConn& c) -> Result<int64_t> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return *row ? stmt->column_int64(0) : -1;
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r.value_or(-1);
}

Result<void> exec_sql(const SqliteStorage& store, std::string_view sql) {
  return store.with_connection([&](PooledConn& c) { return c.conn.exec(sql); });
}

// The insert has to come first, since the update finds the row by its id. A job with no late
// columns needs just the insert.
Result<void> insert_live_job(const SqliteStorage& store, const Job& job) {
  if (auto r = run_statement(store, sql::jobs_insert(sql::jobs_insert_row(job))); !r) return r;
  if (!has_late_columns(job)) return {};
  return run_rendered(store, std::string(kLateColumnsUpdate),
                      {sql::Bind::int64_or_null(job.started_at), sql::Bind::int64_or_null(job.completed_at),
                       sql::Bind::bytes_or_null(job.result), sql::Bind::text_or_null(job.error),
                       sql::Bind::int32_or_null(job.progress), sql::Bind::text(job.id)});
}

Result<void> insert_archived_job(const SqliteStorage& store, const Job& job) {
  return run_statement(store, sql::archived_jobs_insert(job));
}

Result<void> insert_job_error(const SqliteStorage& store, const JobError& error) {
  JobError row{error.id, error.job_id, error.attempt, error.error, error.failed_at};
  return run_statement(store, sql::job_errors_insert(row));
}

// The edge and the block_waiting call for the job share one immediate transaction, so an edge is
// not committed without that step. Each edge gets a new id.
Result<void> insert_dependency(const SqliteStorage& store, const std::string& job_id, const std::string& depends_on) {
  return store.with_immediate_transaction([&](SqlSession& c) -> Result<void> {
    if (auto r = sqlstore::exec(c, sql::job_dependencies_insert({new_uuid7(), job_id, depends_on})); !r) {
      return fail(std::move(r.error()));
    }
    return SqlStore::block_waiting(c, {job_id});
  });
}

// Replaces sample_job's timeout of 30000 with 60000 and fixes created_at at 1, so jobs made here
// tie on creation time.
Job pending_job(const std::string& id, const std::string& queue, int64_t scheduled_at, int32_t priority) {
  Job j = sample_job(id, 1);
  j.queue = queue;
  j.status = JobStatus::Pending;
  j.priority = priority;
  j.scheduled_at = scheduled_at;
  j.timeout_ms = 60000;
  return j;
}

// Keeps the queue, priority and due time that pending_job gives by default.
Job running_job(const std::string& id, int64_t started_at, int32_t retry_count) {
  Job j = pending_job(id);
  j.status = JobStatus::Running;
  j.started_at = started_at;
  j.retry_count = retry_count;
  return j;
}

// scheduled_at is read from the clock, so the job is due at once and two requests may differ in
// it.
EnqueueRequest request(std::string task, std::optional<std::string> ns, std::string queue) {
  EnqueueRequest r;
  r.task_name = std::move(task);
  r.payload = "p";
  r.queue = std::move(queue);
  r.scheduled_at = now_unix_ms();
  r.timeout_ms = 30'000;
  r.ns = std::move(ns);
  return r;
}

}  // namespace tarvon::testing
