// Runs every statement of the job-side catalogue, with its sample binds,
// against the real migrated schema: on a SQLite file and on the PostgreSQL
// test server. A column the schema does not have, a table name out of date
// or a bind whose type the server cannot compare with its column fails here,
// before any backend sends the statement.
#include <gtest/gtest.h>

#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/testing/test_support.h"
#include "core/db/postgres/pg_conn.h"
#include "core/db/postgres/pg_session.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/catalog_jobs_golden_cases.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/testing/test_db.h"

namespace tarvon::sql {
namespace {

// Whole statements only; the listing also holds select lists and fragments.
bool schema_is_statement(const std::string& sql) { return sql.starts_with("SELECT ") || sql.starts_with("DELETE "); }

TEST(StatementsJobsSchemaTest, EveryStatementRunsOnTheMigratedSqliteSchema) {
  testing_support::SqliteTestDb db(testing_support::SqliteTestDb::Schema::Migrated);
  int ran = 0;
  for (const GoldenCase& c : job_side_golden_cases()) {
    const Rendered r = c.render(Dialect::Sqlite);
    if (!schema_is_statement(r.sql)) continue;
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    auto stmt = db.prepared(r);
    ASSERT_TRUE(stmt) << stmt.error().message() << "\n" << r.sql;
    Result<bool> more = stmt->step();
    while (more && *more) more = stmt->step();
    EXPECT_TRUE(more) << (more ? "" : more.error().message()) << "\n" << r.sql;
    ++ran;
  }
  EXPECT_GT(ran, 100);
}

class StatementsJobsPgSchemaTest : public testing_support::PgSchemaFixture {};

TEST_F(StatementsJobsPgSchemaTest, EveryStatementRunsOnTheMigratedPostgresSchema) {
  const auto migrations = list_migrations();
  auto applied = run_migrations(session(), "schema_migrations", migrations);
  ASSERT_TRUE(applied) << applied.error().message();
  int ran = 0;
  for (const GoldenCase& c : job_side_golden_cases()) {
    const Rendered r = c.render(Dialect::Postgres);
    if (!schema_is_statement(r.sql)) continue;
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    const std::vector<PgParam> params = pg_params(r.binds);
    auto result = conn().exec_params(r.sql, params, true);
    EXPECT_TRUE(result) << (result ? "" : result.error().message()) << "\n" << r.sql;
    ++ran;
  }
  EXPECT_GT(ran, 100);
}

}  // namespace
}  // namespace tarvon::sql
