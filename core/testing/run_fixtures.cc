/*
 * Opens a SQLite store in a temporary directory and lets a test write rows and read them back
 * through the same pooled backend. The writers go through the insert helpers or plain SQL text,
 * and the readers prepare a statement or use the select catalogue on a pooled connection. Storage
 * errors become gtest failures that name the SQL or the id, and the readers then answer -1 or
 * nullopt so that the caller still gets a value.
 */
#include "core/testing/run_fixtures.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <utility>

#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_jobs.h"
#include "core/storage/sqlstore/statements.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::testing {
namespace {

// Builds a SQL literal: an absent value becomes the bare word NULL, and a quote inside the text is
// doubled so that it does not end the literal. For example, it's becomes 'it''s'.
std::string sql_text(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char ch : *v) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

std::string sql_int(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

}  // namespace

// dir_ is declared before store_, so the directory exists when the file is opened and is destroyed
// after the store.
RunStore::RunStore(uint32_t pool_size) {
  auto opened = SqliteStorage::open(dir_.file("run.db"), pool_size, true);
  EXPECT_TRUE(opened) << opened.error().message();
  if (opened) store_.emplace(std::make_shared<const SqliteStorage>(std::move(*opened)));
}

void RunStore::exec(const std::string& sql) const {
  auto r = exec_sql(sqlite(), sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
}

// sqlite3_limit changes the connection itself, so the lower limit stays in force after the
// connection goes back to the pool.
void RunStore::limit_binds_to_999() const {
  auto r = sqlite().with_connection([](PooledConn& c) -> Result<void> {
    sqlite3_limit(c.conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
    return {};
  });
  EXPECT_TRUE(r);
}

// A query without rows gives -1, which keeps it apart from a count of 0. A failed query also gives
// -1, but records a test failure first.
int64_t RunStore::count(const std::string& sql) const {
  auto r = sqlite().with_connection([&](PooledConn& c) -> Result<int64_t> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return *row ? stmt->column_int64(0) : -1;
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r.value_or(-1);
}

std::optional<std::string> RunStore::text(const std::string& sql) const {
  auto r = sqlite().with_connection([&](PooledConn& c) -> Result<std::optional<std::string>> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    return stmt->column_opt_text(0);
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r.value_or(std::nullopt);
}

// ASSERT_TRUE returns from this helper only; the calling test goes on after a failed insert unless
// it checks for a fatal failure itself.
void RunStore::insert(const Job& job) const {
  auto r = insert_live_job(sqlite(), job);
  ASSERT_TRUE(r) << job.id << ": " << r.error().message();
}

void RunStore::depend(const std::string& job_id, const std::string& depends_on) const {
  auto r = insert_dependency(sqlite(), job_id, depends_on);
  EXPECT_TRUE(r) << job_id << " > " << depends_on << ": " << r.error().message();
}

// Writes the claim directly as SQL text. With job "j", owner "w", time 5 and neither optional
// given, the values are ('j', 'w', 5, NULL, NULL).
void RunStore::claim_row(const std::string& job_id, const std::string& owner, int64_t claimed_at,
                         std::optional<int64_t> epoch, std::optional<int64_t> settle_deadline_ms) const {
  exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) VALUES (" +
       sql_text(job_id) + ", " + sql_text(owner) + ", " + std::to_string(claimed_at) + ", " + sql_int(epoch) + ", " +
       sql_int(settle_deadline_ms) + ")");
}

std::optional<Job> RunStore::live(const std::string& id) const {
  auto r = sqlite().with_connection(
      [&](PooledConn& c) { return sqlstore::query_job(c, sql::jobs_by_id_select(id)); });
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

// An id without an archived row leaves `out` empty, which is a successful answer; a row that
// cannot be converted is returned as an error from the row callback.
std::optional<Job> RunStore::archived(const std::string& id) const {
  auto r = sqlite().with_connection([&](PooledConn& c) -> Result<std::optional<Job>> {
    std::optional<Job> out;
    auto q = sqlstore::query(c, sql::archived_jobs_by_id_select(id), [&](const sql::RowView& row) -> Result<void> {
      auto job = sql::archived_job_from_select_row(row);
      if (!job) return fail(job.error());
      out = std::move(*job);
      return {};
    });
    if (!q) return fail(q.error());
    return out;
  });
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

// Starts from sample_job, so members not assigned here keep that builder's values.
Job pending_job(const std::string& id, const std::string& queue, int64_t scheduled_at, int32_t priority) {
  Job j = sample_job(id, 1);
  j.queue = queue;
  j.status = JobStatus::Pending;
  j.priority = priority;
  j.scheduled_at = scheduled_at;
  j.timeout_ms = 60000;
  return j;
}

Job running_job(const std::string& id, int64_t started_at, int32_t retry_count) {
  Job j = pending_job(id);
  j.status = JobStatus::Running;
  j.started_at = started_at;
  j.retry_count = retry_count;
  return j;
}

}  // namespace tarvon::testing
