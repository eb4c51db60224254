// MigratedSqlite: a test fixture holding a SQLite database migrated to the
// job store's schema, with helpers to run catalogue statements on it.
// Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/migrations/test_support.h"
#include "core/db/postgres/pg_session.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/job_rows.h"
#include "core/sql/render.h"

namespace tarvon::sql {

class MigratedSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = SqliteConn::open(dir_.file("db.sqlite"));
    ASSERT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
    auto applied = run_migrations(*conn_, "schema_migrations", list_migrations());
    ASSERT_TRUE(applied) << applied.error().message();
  }

  Result<SqliteStmt> prepared(const Rendered& r) {
    auto stmt = conn_->conn.prepare(r.sql);
    if (!stmt) return stmt;
    if (auto b = bind_sqlite(*stmt, r.binds); !b) return fail(b.error());
    return stmt;
  }

  void run(const Statement& s) {
    auto stmt = prepared(render(s, Dialect::Sqlite));
    ASSERT_TRUE(stmt) << stmt.error().message();
    auto done = stmt->step();
    ASSERT_TRUE(done) << done.error().message();
  }

  // Runs a SELECT of jobs_select_columns and reads every row.
  std::vector<Job> jobs(const Statement& s) {
    std::vector<Job> out;
    auto stmt = prepared(render(s, Dialect::Sqlite));
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return out;
    while (stmt->step().value_or(false)) {
      auto job = job_from_select_row(SqliteRowView(*stmt));
      EXPECT_TRUE(job) << job.error().message();
      if (job) out.push_back(std::move(*job));
    }
    return out;
  }

  testing_support::TempDir dir_;
  std::optional<PooledConn> conn_;
};

}  // namespace tarvon::sql
