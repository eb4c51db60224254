// The catalogue against the migrated schema: every statement of the golden
// listing prepares on a freshly migrated SQLite database and PostgreSQL
// schema (so every table, column and parameter type it names exists), and a
// job written through jobs_insert reads back through the row shapes exactly.
#include <gtest/gtest.h>

#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/migrations/statement.h"
#include "core/testing/test_support.h"
#include "core/db/postgres/pg_session.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/golden_cases.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/job_rows.h"
#include "core/sql/render.h"
#include "core/testing/golden_harness.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_db.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {
namespace {

// A SQLite database migrated to the job store's schema.
class MigratedSqlite : public ::testing::Test {
 protected:
  testing_support::SqliteTestDb db_{testing_support::SqliteTestDb::Schema::Migrated};
};

bool is_statement(const std::string& sql) {
  for (const char* verb : {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "REPLACE "}) {
    if (sql.starts_with(verb)) return true;
  }
  return false;
}

// A golden case rendered as a whole statement, with its name and variant
// for the failure message.
struct CatalogueStatement {
  std::string label;
  Rendered rendered;
};

// The golden cases that exist in `d` and render there as a statement (not a
// fragment or a column list).
std::vector<CatalogueStatement> catalogue_statements(Dialect d) {
  std::vector<CatalogueStatement> out;
  for (const GoldenCase& c : all_golden_cases()) {
    if (c.only && *c.only != d) continue;
    Rendered r = c.render(d);
    if (is_statement(r.sql)) out.push_back({c.name + " [" + c.variant + "]", std::move(r)});
  }
  return out;
}

TEST_F(MigratedSqlite, EveryCatalogueStatementPrepares) {
  const std::vector<CatalogueStatement> statements = catalogue_statements(Dialect::Sqlite);
  EXPECT_GT(statements.size(), 100u);
  for (const auto& [label, r] : statements) {
    auto stmt = db_.prepared(r);
    EXPECT_TRUE(stmt) << label << ": " << stmt.error().message() << "\n" << r.sql;
  }
}

// The topic pair of the job the tests insert (testing::inserted_job: every
// field the jobs insert list carries; the later writes fill the rest).
const std::optional<TopicOrigin> kFullOrigin = TopicOrigin{"topic-t", "sub-s"};

// What the row reads back as after the claim and the progress write:
// every member but those the completion writes.
Job expected_job() {
  Job j = testing::every_member_job();
  j.completed_at.reset();
  j.result.reset();
  j.error.reset();
  return j;
}

// The insert of testing::inserted_job(), then the claim and the progress
// write that take its row to expected_job().
std::vector<Statement> writes_to_expected_job() {
  const Job want = expected_job();
  return {jobs_insert(jobs_insert_row(testing::inserted_job(), kFullOrigin)),
          jobs_claim_update(want.id, *want.started_at), jobs_progress_update(want.id, *want.progress, std::nullopt)};
}

Select job_by_id(std::vector<Expr> columns) {
  Select s;
  s.columns = std::move(columns);
  s.where = eq(col::jobs::id, Bind::text("job-1"));
  s.limit = 1;
  return s;
}

TEST_F(MigratedSqlite, JobWrittenAndReadThroughTheRowShapes) {
  for (const Statement& write : writes_to_expected_job()) EXPECT_EQ(db_.run(write), 0);
  auto stmt = db_.prepared(render(job_by_id(jobs_select_columns()), Dialect::Sqlite));
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  auto job = job_from_select_row(SqliteRowView(*stmt));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, expected_job());

  auto dispatch = db_.prepared(render(job_by_id(jobs_dispatch_select_columns()), Dialect::Sqlite));
  ASSERT_TRUE(dispatch);
  ASSERT_TRUE(dispatch->step().value_or(false));
  auto light = job_from_dispatch_row(SqliteRowView(*dispatch));
  ASSERT_TRUE(light) << light.error().message();
  Job want = expected_job();
  want.payload.clear();
  EXPECT_EQ(*light, want);
}

class MigratedPostgres : public testing_support::PgMigratedSchemaFixture {
 protected:
  Result<PgResult> run(const Statement& s) {
    const Rendered r = render(s, Dialect::Postgres);
    return conn().exec_params(r.sql, pg_params(r.binds), true);
  }
};

// PREPARE with the binds' types checks the text, the names and the types
// without running anything.
TEST_F(MigratedPostgres, EveryCatalogueStatementPrepares) {
  const std::vector<CatalogueStatement> statements = catalogue_statements(Dialect::Postgres);
  EXPECT_GT(statements.size(), 100u);
  int n = 0;
  for (const auto& [label, r] : statements) {
    auto prepared = prepare_on_postgres(conn(), "tarvon_cat_" + std::to_string(++n), r);
    EXPECT_TRUE(prepared) << label << ": " << prepared.error().message() << "\n" << r.sql;
  }
}

TEST_F(MigratedPostgres, JobWrittenAndReadThroughTheRowShapes) {
  for (const Statement& s : writes_to_expected_job()) {
    auto r = run(s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->affected_rows(), 1);
  }
  auto full = run(job_by_id(jobs_select_columns()));
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->rows(), 1);
  auto job = job_from_select_row(PgRowView(*full, 0));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, expected_job());
}

TEST_F(MigratedPostgres, ArrayBindsMatchListsOfEveryLength) {
  Job row = testing::inserted_job();
  row.unique_key.reset();
  row.debounce_key.reset();
  for (const char* id : {"a", "b", "c"}) {
    row.id = id;
    row.status = id[0] == 'c' ? JobStatus::Running : JobStatus::Pending;
    auto r = run(jobs_insert(jobs_insert_row(row, kFullOrigin)));
    ASSERT_TRUE(r) << r.error().message();
  }
  struct Case {
    std::vector<std::string> ids;
    std::vector<int32_t> statuses;
    int rows;
  };
  const Case cases[] = {{{}, {0, 1}, 0}, {{"a"}, {0}, 1}, {{"a", "b", "c"}, {0}, 2}, {{"a", "c"}, {}, 0}};
  for (const Case& c : cases) {
    Select s;
    s.columns = {count_star()};
    s.where = and_(in_list(col::jobs::id, c.ids), in_list(col::jobs::status, c.statuses));
    auto r = run(s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->int64_at(0, 0), c.rows);
  }
}

}  // namespace
}  // namespace tarvon::sql
