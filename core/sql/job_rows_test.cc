/*
 * Builds a jobs table in a SQLite test database, inserts rows as literal SQL and checks which Job
 * each select list and its reader make of them. The fixture creates the table before a test body
 * runs, and its read helper takes the column list and the reader separately, so a test can also
 * combine two that do not fit. Expected jobs come from the shared sample records, which the
 * literal rows have to match value for value. The last test needs no rows: it pins the sizes of
 * the three column lists and the positions at which they differ.
 */
#include "core/sql/job_rows.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/testing/sample_records.h"
#include "core/testing/test_db.h"
#include "core/sql/predicates.h"
#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

// The jobs table's 28 columns, in table order.
constexpr const char* kJobsTable =
    "CREATE TABLE jobs (id TEXT PRIMARY KEY, queue TEXT NOT NULL, task_name TEXT NOT NULL, payload BLOB NOT NULL, "
    "status INTEGER NOT NULL, priority INTEGER NOT NULL, created_at INTEGER NOT NULL, scheduled_at INTEGER NOT NULL, "
    "started_at INTEGER, completed_at INTEGER, retry_count INTEGER NOT NULL, max_retries INTEGER NOT NULL, "
    "result BLOB, error TEXT, timeout_ms INTEGER NOT NULL, unique_key TEXT, progress INTEGER, metadata TEXT, "
    "notes TEXT, cancel_requested INTEGER NOT NULL, expires_at INTEGER, result_ttl_ms INTEGER, namespace TEXT, "
    "has_deps INTEGER NOT NULL, topic TEXT, subscription_name TEXT, debounce_key TEXT, enqueued_by TEXT)";

class JobRowsTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so db_ starts anew and a plain CREATE TABLE
  // is enough.
  void SetUp() override { exec(kJobsTable); }

  void exec(const std::string& sql) { db_.exec(sql); }

  // Reads the row with `id` through `columns` and `reader`, with the
  // statement the renderer writes for SQLite.
  Result<Job> read(const std::string& id, std::vector<Expr> columns, Result<Job> (*reader)(const RowView&)) {
    Select s;
    s.columns = std::move(columns);
    s.where = eq(col::jobs::id, Bind::text(id));
    s.limit = 1;
    // Stays empty when no row reaches the callback. That keeps a missing row, reported as
    // job_not_found, apart from a row the reader rejected, whose own error is returned unchanged.
    std::optional<Result<Job>> job;
    db_.run(s, [&](const RowView& row) { job = reader(row); });
    if (!job) return fail(CoreError::job_not_found(id));
    return std::move(*job);
  }

  testing_support::SqliteTestDb db_;
};

// testing::every_member_job("job-1") as a row, with its topic pair.
constexpr const char* kEveryMemberRow =
    "INSERT INTO jobs VALUES ('job-1', 'emails', 'send', x'00ff706179', 1, -7, 1700000000123, 1700000000456, "
    "1700000000500, 1700000000600, 2, 5, x'0172657300', 'boom', 30000, 'uk', 42, '{\"m\":1}', '{\"n\":2}', 1, "
    "1700000009999, 60000, 'tenant', 1, 'topic-t', 'sub-s', 'dk', 'alice')";

// The INSERT names no columns, so its 28 values must follow the column order of kJobsTable. The
// payload starts with a zero byte and the result ends with one, so reading either as a C string
// would lose bytes and fail the comparison.
TEST_F(JobRowsTest, SelectRowFillsEveryJobField) {
  exec(kEveryMemberRow);
  auto job = read("job-1", jobs_select_columns(), job_from_select_row);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, testing::every_member_job());
}

// The 13 columns named here are the id and the 12 declared NOT NULL; the other 15 are left NULL
// and must come back as the minimal job has them.
TEST_F(JobRowsTest, NullColumnsReadAsAbsent) {
  exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
       "max_retries, timeout_ms, cancel_requested, has_deps) VALUES ('job-2', 'q', 't', x'', 0, 0, 1, 1, 0, 0, 0, "
       "0, 0)");
  auto job = read("job-2", jobs_select_columns(), job_from_select_row);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, testing::minimal_job("job-2"));
}

TEST_F(JobRowsTest, DispatchRowLeavesPayloadAndResultOut) {
  exec(kEveryMemberRow);
  auto job = read("job-1", jobs_dispatch_select_columns(), job_from_dispatch_row);
  ASSERT_TRUE(job) << job.error().message();
  Job want = testing::every_member_job();
  // Payload has no absent state, so a column that was not selected shows as empty bytes, while the
  // optional result shows as no value.
  want.payload.clear();
  want.result.reset();
  EXPECT_EQ(*job, want);
}

TEST_F(JobRowsTest, StatusOutsideTheKnownCodesReadsAsPending) {
  // Code 5 is Cancelled, so 6 is the first number past it; -1 and 1000 cover a negative and a
  // distant value.
  for (int code : {6, 7, -1, 1000}) {
    // The id 'j' is the primary key and is reused in each round, so the previous row has to go
    // first.
    exec("DELETE FROM jobs");
    exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
         "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) VALUES ('j', 'q', 't', x'', " +
         std::to_string(code) + ", 0, 1, 1, 0, 0, 0, 0, 0)");
    auto job = read("j", jobs_select_columns(), job_from_select_row);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Pending) << code;
  }
  // Changes the row the last round left behind, to show that the fallback to Pending does not
  // swallow the highest code tested as known.
  exec("UPDATE jobs SET status = 5");
  EXPECT_EQ(read("j", jobs_select_columns(), job_from_select_row)->status, JobStatus::Cancelled);
}

TEST_F(JobRowsTest, RowOfTheWrongShapeIsAStorageError) {
  exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
       "max_retries, timeout_ms, cancel_requested, has_deps) VALUES ('j', 'q', 't', x'', 0, 0, 1, 1, 0, 0, 0, 0, 0)");
  // The list has 24 columns where this reader's own has 26, and without payload the status sits at
  // position 4. The reader must refuse such a row instead of filling fields from shifted columns.
  auto job = read("j", jobs_dispatch_select_columns(), job_from_select_row);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), CoreError::Kind::Storage);
}

// Positions count from 1, as in the table's column order. at() throws for a position past the end,
// and for 0, which wraps to a huge index.
std::string column_at(const std::vector<Expr>& list, size_t position) {
  return std::string(list.at(position - 1).node().column.name());
}

TEST(JobRowShapesTest, ColumnPositions) {
  const auto dispatch = jobs_dispatch_select_columns();
  const auto select = jobs_select_columns();
  const auto full = jobs_full_select_columns();
  ASSERT_EQ(dispatch.size(), 24u);
  ASSERT_EQ(select.size(), 26u);
  ASSERT_EQ(full.size(), 28u);
  // Leaving out payload moves status from table position 5 to 4; leaving out result as well moves
  // timeout_ms from 15 to 13.
  EXPECT_EQ(column_at(dispatch, 4), "status");
  EXPECT_EQ(column_at(dispatch, 13), "timeout_ms");
  EXPECT_EQ(column_at(full, 25), "topic");
  EXPECT_EQ(column_at(full, 26), "subscription_name");
  EXPECT_EQ(column_at(full, 27), "debounce_key");
  EXPECT_EQ(column_at(full, 28), "enqueued_by");
  // Positions 25 and 26 hold the topic pair in the full list but debounce_key and enqueued_by
  // here, so a reader for one list cannot take rows of the other.
  EXPECT_EQ(column_at(select, 25), "debounce_key");
  EXPECT_EQ(column_at(select, 26), "enqueued_by");
  for (const Expr& e : full) EXPECT_EQ(e.node().column.table(), Table::jobs);
}

}  // namespace
}  // namespace tarvon::sql
