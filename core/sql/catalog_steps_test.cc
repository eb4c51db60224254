/*
 * Runs the step-journal statements, then the side-table statements of the job catalogue, against
 * SQLite. The tables are mostly created from the same select lists that are later read, so an
 * INSERT without column names follows the readers' order. Checks made inside a row callback count
 * only if the callback runs, so several tests also check the number of rows.
 */
#include "core/sql/catalog_steps.h"

#include <gtest/gtest.h>

#include "core/sql/catalog_jobs_aux.h"
#include "core/testing/test_db.h"
#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

using testing_support::SqliteTestDb;

// The position is bound as int32 and the limit as int64, and the limit comes last. The journal
// load must carry no LIMIT, since a cut journal would lose steps.
TEST(CatalogStepsTest, BindTypes) {
  const Rendered r = render(job_steps_run_step_select("j1", 3), Dialect::Postgres);
  EXPECT_EQ(r.binds, (std::vector<Bind>{Bind::text("j1"), Bind::int32(3), Bind::int64(1)}));
  EXPECT_EQ(render(job_steps_load_select("j1", std::nullopt), Dialect::Sqlite).sql.find("LIMIT"), std::string::npos);
}

TEST(CatalogStepsTest, JournalOnRealSqlite) {
  SqliteTestDb db;
  db.create_table(job_steps_select_columns());
  // The rows go in out of position order, so s1, s2, s3 can come only from the ORDER BY. s9 shares
  // job j1 but has a NULL namespace: a load for acme leaves it out.
  EXPECT_TRUE(db.exec("INSERT INTO job_steps VALUES ('s2', 'j1', 'acme', 'b', 2, 'sleep', NULL, 0, 9000, 2), "
          "('s1', 'j1', 'acme', 'a', 1, 'run', X'0102', 2, NULL, 1), "
          "('s3', 'j1', 'acme', 'c', 3, 'run', X'010203', 3, NULL, 3), "
          "('s9', 'j1', NULL, 'z', 1, 'run', NULL, 0, NULL, 4)"));
  EXPECT_EQ(db.column(job_steps_load_select("j1", std::string("acme"))),
            (std::vector<std::string>{"s1", "s2", "s3"}));
  // With no namespace given, the load is unfiltered and s9 is counted too.
  EXPECT_EQ(db.run(job_steps_load_select("j1", std::nullopt)), 4);
  std::vector<JobStepRow> rows_read;
  db.run(job_steps_load_select("j1", std::string("acme")), [&rows_read](const RowView& row) {
    auto r = job_step_row_from_row(row);
    // ASSERT inside the lambda leaves the lambda only; the row is then missing from rows_read,
    // which the size check below catches.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    rows_read.push_back(*r);
  });
  ASSERT_EQ(rows_read.size(), 3u);
  // The length is passed explicitly so that the expected value is taken as two raw bytes.
  EXPECT_EQ(rows_read[0],
            (JobStepRow{"s1", "j1", "acme", "a", 1, "run", std::string("\x01\x02", 2), 2, std::nullopt, 1}));
  EXPECT_EQ(rows_read[1], (JobStepRow{"s2", "j1", "acme", "b", 2, "sleep", std::nullopt, 0, 9000, 2}));
  // A count row has a single column, so the step reader must refuse it.
  db.run(job_steps_count_select("j1"), [](const RowView& row) { EXPECT_FALSE(job_step_row_from_row(row)); });
  EXPECT_EQ(db.count(job_steps_count_select("j1")), 4);
  // The lengths are 0, 2, 3 and 0, which add up to 5. For a job without steps the sum is NULL,
  // while the count is 0.
  EXPECT_EQ(db.count(job_steps_result_len_sum_select("j1")), 5);
  EXPECT_EQ(db.column(job_steps_result_len_sum_select("nothing")), (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(db.count(job_steps_count_select("nothing")), 0);
  EXPECT_EQ(db.column(job_steps_seq_by_key_select("j1", "c")), (std::vector<std::string>{"3"}));
  EXPECT_EQ(db.column(job_steps_run_step_select("j1", 3)), (std::vector<std::string>{"c"}));
  int rows = db.run(job_steps_sleep_step_select("j1", 2), [](const RowView& row) {
    EXPECT_EQ(*row.text_at(1), "sleep");
    EXPECT_EQ(*row.int64_at(2), 9000);
  });
  EXPECT_EQ(rows, 1);
  db.run(job_steps_delete_by_job("j1"));
  // All four of j1's rows go, s9 included, because the delete does not look at the namespace.
  EXPECT_EQ(db.changes(), 4);
}

TEST(CatalogJobsAuxTest, SideTablesOnRealSqlite) {
  SqliteTestDb db;
  db.create_table(job_errors_select_columns());
  db.create_table(rate_limits_select_columns());
  // These two tables are made by hand with just the columns the statements below use.
  EXPECT_TRUE(db.exec("CREATE TABLE task_metrics (id, recorded_at)"));
  EXPECT_TRUE(db.exec("CREATE TABLE queue_state (queue_name, paused, paused_at, namespace)"));
  EXPECT_TRUE(db.exec("INSERT INTO job_errors VALUES ('e2', 'j1', 2, 'x', 2000), ('e1', 'j1', 1, 'y', 999), "
          "('e3', 'j2', 1, 'z', 1000)"));
  EXPECT_TRUE(db.exec("INSERT INTO task_metrics VALUES ('m1', 999), ('m2', 1000)"));
  EXPECT_TRUE(db.exec("INSERT INTO queue_state VALUES ('a', 1, 5, NULL), ('b', 0, NULL, NULL), ('c', 1, 5, 'acme')"));
  EXPECT_TRUE(db.exec("INSERT INTO rate_limits VALUES ('k', 1.5, 10.0, 0.5, 77)"));
  // e2 was inserted first, yet e1 comes first; its attempt and its time are both the lower.
  EXPECT_EQ(db.column(job_errors_by_job_select("j1")), (std::vector<std::string>{"e1", "e2"}));
  std::vector<JobError> errors;
  db.run(job_errors_by_job_select("j1"), [&errors](const RowView& row) {
    auto e = job_error_from_row(row);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    errors.push_back(*e);
  });
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (JobError{"e1", "j1", 1, "y", 999}));
  // The cut-off of 5000 covers all three errors, so the callback does run; each row holds just an
  // id, which is too short for a JobError.
  db.run(job_errors_before_ids_select(5000), [](const RowView& row) { EXPECT_FALSE(job_error_from_row(row)); });
  // e3 and m2 lie exactly at 1000 and stay, as the cut-off is strict.
  EXPECT_EQ(db.column(job_errors_before_ids_select(1000)), (std::vector<std::string>{"e1"}));
  EXPECT_EQ(db.count(job_errors_before_count_select(1000)), 1);
  EXPECT_EQ(db.column(task_metrics_before_ids_select(1000)), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(db.count(task_metrics_before_count_select(1000)), 1);
  // Here no namespace means the rows whose namespace is NULL: c is paused but belongs to acme, and
  // b is not paused. The journal load treats a missing namespace differently and does not filter.
  EXPECT_EQ(db.column(queue_state_paused_names_select(std::nullopt)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(db.column(queue_state_paused_names_select(std::string("acme"))), (std::vector<std::string>{"c"}));
  int rows = db.run(rate_limits_by_key_select("k"), [](const RowView& row) {
    EXPECT_DOUBLE_EQ(*row.double_at(1), 1.5);
    EXPECT_EQ(*row.int64_at(4), 77);
  });
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(db.run(rate_limits_by_key_select("new")), 0);
}

}  // namespace
}  // namespace tarvon::sql
