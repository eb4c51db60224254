/*
 * Runs the shared migration cases against SQLite files and adds what depends on that database:
 * which failure each statement kind excuses, and what the runner does while another connection
 * holds the single write lock. Each test has its database files in temporary directories of its
 * own. Where two writers are needed, they are two connections or two processes on the same file;
 * in the lock tests one runs the migrations while the other keeps a transaction open.
 */
#include "core/migrations/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/job_migrations.h"
#include "core/migrations/migrator_processes.h"
#include "core/migrations/runner_test_cases.h"
#include "core/testing/held_call.h"
#include "core/testing/test_support.h"
#include "core/db/sqlite/sqlite_session.h"

namespace tarvon {
namespace {

using namespace runner_cases;
using testing_support::call_held_until_released;
using testing_support::TempDir;

PooledConn open_db(const std::string& path) {
  auto conn = SqliteConn::open(path);
  EXPECT_TRUE(conn) << conn.error().message();
  // Without a busy timeout a statement that meets another connection's lock fails at once; here it
  // waits up to 5 seconds.
  EXPECT_TRUE(conn->set_busy_timeout(5000));
  // WAL mode is stored in the file, so connections opened later find it set.
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  return PooledConn(std::move(*conn));
}

int64_t query_int(SqliteConn& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  EXPECT_TRUE(stmt->step().value_or(false)) << sql;
  return stmt->column_int64(0);
}

bool table_exists(SqliteConn& conn, const std::string& name) {
  return query_int(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'") > 0;
}

RunnerDb runner_db(PooledConn& conn) {
  // The lambdas refer to the caller's conn, so it must outlive the RunnerDb and stay where it is.
  return {conn,
          [&](const std::string& sql) { return conn.conn.exec(sql).has_value(); },
          [&](const std::string& sql) { return query_int(conn.conn, sql); },
          [&](const std::string& name) { return table_exists(conn.conn, name); },
          [&] { return conn.in_transaction(); },
          "no such table: missing_table"};
}

// A fresh database file of the test's own, in WAL mode.
struct FreshDb {
  // The order matters: conn opens a file in dir, and db refers to conn. Destruction runs
  // backwards, closing the connection before the directory object goes. A copied or moved struct
  // would have a db that still refers to the first one's conn.
  TempDir dir;
  PooledConn conn = open_db(dir.file("db.sqlite"));
  RunnerDb db = runner_db(conn);
};

TEST(SqliteRunnerTest, FreshDatabaseGetsAllThenNothing) { fresh_database_gets_all_then_nothing(FreshDb().db); }

TEST(SqliteRunnerTest, RecordedPrefixAppliesOnlyTheRest) { recorded_prefix_applies_only_the_rest(FreshDb().db); }

TEST(SqliteRunnerTest, EmptyListCreatesOnlyTheTable) { empty_list_creates_only_the_table(FreshDb().db); }

TEST(SqliteRunnerTest, DuplicateNamesAreRefusedWherever) { duplicate_names_are_refused(FreshDb().db); }

TEST(SqliteRunnerTest, AppliesInNameOrderWhateverTheListOrder) {
  applies_in_name_order_whatever_the_list_order(FreshDb().db);
}

TEST(SqliteRunnerTest, FailingStatementRollsBackItsMigrationAndRow) {
  failing_statement_rolls_back_its_migration_and_row(FreshDb().db);
}

TEST(SqliteRunnerTest, InsideACallersTransactionUsesASavepoint) {
  inside_a_callers_transaction_uses_a_savepoint(FreshDb().db);
}

TEST(SqliteRunnerTest, StatementKindsExcuseOnlyTheirFailure) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  ASSERT_TRUE(conn.conn.exec("CREATE TABLE t (a integer)"));
  // The table already has a and has no column gone, so in SQLite both statements fail as plain
  // SQL, and only the matching kind turns that into success.
  auto add = build_add_column(SqlDialect::Sqlite, "t", nullable("a", ColumnType::Integer));
  auto drop = build_drop_column(SqlDialect::Sqlite, "t", "gone");
  struct Case {
    std::string sql;
    StatementKind kind;
    bool ok;
  };
  // The last case has the right kind but the wrong failure: the table is missing, rather than the
  // column being there already, so AddColumn does not excuse it.
  const Case cases[] = {
      {add.sql, StatementKind::AddColumn, true},
      {add.sql, StatementKind::Plain, false},
      {add.sql, StatementKind::DropColumn, false},
      {drop.sql, StatementKind::DropColumn, true},
      {drop.sql, StatementKind::Plain, false},
      {drop.sql, StatementKind::AddColumn, false},
      {"ALTER TABLE nowhere ADD COLUMN b text", StatementKind::AddColumn, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execute_migration_statement(conn, c.sql, c.kind).has_value(), c.ok) << c.sql;
  }
}

// Each child process migrates the same file on its own connection.
Result<std::vector<std::string>> migrate_file(const std::string& path) {
  auto conn = testing_support::open_migrator_conn(path, 20000, true);
  if (!conn) return fail(conn.error());
  PooledConn session(std::move(*conn));
  auto list = list_migrations();
  return run_migrations(session, kRunnerTable, list);
}

TEST(SqliteRunnerTest, TwoProcessesApplyEachMigrationOnce) {
  // How the two processes interleave differs from run to run, so three rounds on new files give a
  // clash more chances to show.
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    { auto setup = open_db(path); }  // create the file in WAL mode first
    std::multiset<std::string> seen;
    testing_support::run_two_migrators([&] { return migrate_file(path); }, seen);
    if (HasFatalFailure()) return;
    auto conn = open_db(path);
    expect_each_migration_applied_once(runner_db(conn), seen);
  }
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

// Another connection holds the write lock with the row of 0001 inserted; the
// runner waits for the lock, then its insert fails on the key, it finds the
// version recorded and goes on.
TEST(SqliteRunnerTest, VersionRecordedMeanwhileIsSkipped) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  auto conn = open_db(path);
  auto other = open_db(path);
  const std::vector<Migration> list = {{"0001_a", make_a}, {"0002_b", make_b}};
  ASSERT_TRUE(run_migrations(conn, kRunnerTable, {}));
  // BEGIN IMMEDIATE takes the write lock up front. The row and table a belong to the same
  // transaction, so after the commit the record and the schema agree.
  ASSERT_TRUE(other.conn.exec("BEGIN IMMEDIATE; INSERT INTO schema_migrations VALUES ('0001_a', 1); "
                         "CREATE TABLE a (x integer)"));
  auto result = call_held_until_released([&] { return run_migrations(conn, kRunnerTable, list); },
                                         [&] { ASSERT_TRUE(other.conn.exec("COMMIT")); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, std::vector<std::string>{"0002_b"});
}

TEST(SqliteRunnerTest, LockHeldBeyondTheBusyTimeoutFailsAndLeavesItPending) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  auto conn = open_db(path);
  auto other = open_db(path);
  ASSERT_TRUE(run_migrations(conn, kRunnerTable, {}));
  // Each wait now lasts at most 100 ms, so the total of 300 ms set below is spent after about
  // three.
  ASSERT_TRUE(conn.conn.set_busy_timeout(100));
  // The whole busy budget (30 s in production) shortened, so that the run
  // gives up after a few attempts.
  set_busy_wait_total(std::chrono::milliseconds(300));
  ASSERT_TRUE(other.conn.exec("BEGIN IMMEDIATE"));
  auto r = run_migrations(conn, kRunnerTable, std::vector<Migration>{{"0001_a", make_a}});
  // Restored before the checks on r, since a failed ASSERT leaves the test at once and the budget
  // is not tied to this connection.
  set_busy_wait_total(kBusyWaitTotal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database is locked");
  ASSERT_TRUE(other.conn.exec("ROLLBACK"));
  // The same list applies in full now: the failed run left no row for 0001_a behind.
  auto again = run_migrations(conn, kRunnerTable, std::vector<Migration>{{"0001_a", make_a}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"0001_a"});
}

}  // namespace
}  // namespace tarvon
