#include "core/migrations/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/job_migrations.h"
#include "core/migrations/migrator_processes.h"
#include "core/testing/held_call.h"
#include "core/testing/test_support.h"
#include "core/db/sqlite/sqlite_session.h"

namespace tarvon {
namespace {

using testing_support::TempDir;
using testing_support::call_held_until_released;

constexpr std::string_view kTable = "schema_migrations";

PooledConn open_db(const std::string& path) {
  auto conn = SqliteConn::open(path);
  EXPECT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->set_busy_timeout(5000));
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  return PooledConn(std::move(*conn));
}

std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (const auto& m : list_migrations()) names.emplace_back(m.name());
  return names;
}

std::vector<std::string> query_texts(SqliteConn& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  std::vector<std::string> out;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
  return out;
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

TEST(SqliteRunnerTest, FreshDatabaseGetsAllThenNothing) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  auto list = list_migrations();
  const int64_t before = migration_clock_ms();
  auto first = run_migrations(conn, kTable, list);
  const int64_t after = migration_clock_ms();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, all_names());
  EXPECT_EQ(query_int(conn.conn, "SELECT count(*) FROM schema_migrations"), 31);
  EXPECT_GE(query_int(conn.conn, "SELECT min(applied_at) FROM schema_migrations"), before);
  EXPECT_LE(query_int(conn.conn, "SELECT max(applied_at) FROM schema_migrations"), after);

  auto second = run_migrations(conn, kTable, list);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(query_int(conn.conn, "SELECT count(*) FROM schema_migrations"), 31);
}

TEST(SqliteRunnerTest, RecordedPrefixAppliesOnlyTheRest) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  auto list = list_migrations();
  std::vector<Migration> prefix(list.begin(), list.begin() + 12);
  auto first = run_migrations(conn, kTable, prefix);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 12u);
  EXPECT_EQ(first->back(), "0012_worker_registry_fingerprint");
  // A version from a newer build is left alone.
  ASSERT_TRUE(conn.conn.exec("INSERT INTO schema_migrations VALUES ('9999_from_the_future', 1)"));

  auto rest = run_migrations(conn, kTable, list);
  ASSERT_TRUE(rest) << rest.error().message();
  auto names = all_names();
  EXPECT_EQ(*rest, std::vector<std::string>(names.begin() + 12, names.end()));
  EXPECT_EQ(query_int(conn.conn, "SELECT count(*) FROM schema_migrations"), 32);
}

TEST(SqliteRunnerTest, EmptyListCreatesOnlyTheTable) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  auto r = run_migrations(conn, "workflow_schema_migrations", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(table_exists(conn.conn, "workflow_schema_migrations"));
  EXPECT_FALSE(table_exists(conn.conn, "schema_migrations"));
}

std::vector<MigrationStatement> make_a(SqlDialect) { return {fixed_statement("CREATE TABLE a (x integer)")}; }
std::vector<MigrationStatement> make_b(SqlDialect) { return {fixed_statement("CREATE TABLE b (x integer)")}; }
std::vector<MigrationStatement> make_c(SqlDialect) { return {fixed_statement("CREATE TABLE c (y integer)")}; }
std::vector<MigrationStatement> needs_a(SqlDialect) { return {fixed_statement("INSERT INTO a VALUES (1)")}; }

TEST(SqliteRunnerTest, DuplicateNamesAreRefusedWherever) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  const std::vector<Migration> list = {{"0002_x", make_a}, {"0001_y", make_b}, {"0002_x", make_c}};
  auto r = run_migrations(conn, kTable, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(r.error().text(), "duplicate migration version: 0002_x");
  EXPECT_FALSE(table_exists(conn.conn, "b"));
}

TEST(SqliteRunnerTest, AppliesInNameOrderWhateverTheListOrder) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  const std::vector<Migration> list = {{"0003_fill_a", needs_a}, {"0002_make_a", make_a}};
  auto r = run_migrations(conn, kTable, list);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"0002_make_a", "0003_fill_a"}));
}

std::vector<MigrationStatement> third_fails(SqlDialect) {
  return {fixed_statement("CREATE TABLE first_t (x integer)"), fixed_statement("INSERT INTO first_t VALUES (7)"),
          fixed_statement("INSERT INTO missing_table VALUES (1)"), fixed_statement("CREATE TABLE never (x integer)")};
}

TEST(SqliteRunnerTest, FailingStatementRollsBackItsMigrationAndRow) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  const std::vector<Migration> list = {{"0001_ok", make_a}, {"0002_broken", third_fails}, {"0003_after", make_b}};
  auto r = run_migrations(conn, kTable, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(r.error().text(), "no such table: missing_table");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_TRUE(table_exists(conn.conn, "a"));
  EXPECT_FALSE(table_exists(conn.conn, "first_t"));
  EXPECT_FALSE(table_exists(conn.conn, "b"));
  EXPECT_EQ(query_texts(conn.conn, "SELECT version FROM schema_migrations"), std::vector<std::string>{"0001_ok"});

  // The next call resumes at the failed migration once it can succeed.
  const std::vector<Migration> fixed = {{"0001_ok", make_a}, {"0002_broken", make_c}, {"0003_after", make_b}};
  auto again = run_migrations(conn, kTable, fixed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (std::vector<std::string>{"0002_broken", "0003_after"}));
}

TEST(SqliteRunnerTest, InsideACallersTransactionUsesASavepoint) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  ASSERT_TRUE(conn.conn.exec("CREATE TABLE keep (x integer); BEGIN; INSERT INTO keep VALUES (1)"));
  ASSERT_TRUE(run_migrations(conn, kTable, std::vector<Migration>{{"0001_ok", make_a}}));
  auto failed = run_migrations(conn, kTable, std::vector<Migration>{{"0002_bad", third_fails}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(conn.in_transaction());
  ASSERT_TRUE(conn.conn.exec("COMMIT"));
  EXPECT_EQ(query_int(conn.conn, "SELECT count(*) FROM keep"), 1);
  EXPECT_TRUE(table_exists(conn.conn, "a"));
  EXPECT_FALSE(table_exists(conn.conn, "first_t"));
}

TEST(SqliteRunnerTest, StatementKindsExcuseOnlyTheirFailure) {
  TempDir dir;
  auto conn = open_db(dir.file("db.sqlite"));
  ASSERT_TRUE(conn.conn.exec("CREATE TABLE t (a integer)"));
  auto add = build_add_column(SqlDialect::Sqlite, "t", nullable("a", ColumnType::Integer));
  auto drop = build_drop_column(SqlDialect::Sqlite, "t", "gone");
  struct Case {
    std::string sql;
    StatementKind kind;
    bool ok;
  };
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
  auto conn = SqliteConn::open(path);
  if (!conn) return fail(conn.error());
  if (auto r = conn->set_busy_timeout(20000); !r) return fail(r.error());
  if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return fail(r.error());
  PooledConn session(std::move(*conn));
  auto list = list_migrations();
  return run_migrations(session, kTable, list);
}

TEST(SqliteRunnerTest, TwoProcessesApplyEachMigrationOnce) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    { auto setup = open_db(path); }  // create the file in WAL mode first
    std::multiset<std::string> seen;
    testing_support::run_two_migrators([&] { return migrate_file(path); }, seen);
    if (HasFatalFailure()) return;
    auto names = all_names();
    EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
    auto conn = open_db(path);
    EXPECT_EQ(query_int(conn.conn, "SELECT count(*) FROM schema_migrations"), 31);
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
  ASSERT_TRUE(run_migrations(conn, kTable, {}));
  ASSERT_TRUE(other.conn.exec("BEGIN IMMEDIATE; INSERT INTO schema_migrations VALUES ('0001_a', 1); "
                         "CREATE TABLE a (x integer)"));
  auto result = call_held_until_released([&] { return run_migrations(conn, kTable, list); },
                                         [&] { ASSERT_TRUE(other.conn.exec("COMMIT")); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, std::vector<std::string>{"0002_b"});
}

TEST(SqliteRunnerTest, LockHeldBeyondTheBusyTimeoutFailsAndLeavesItPending) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  auto conn = open_db(path);
  auto other = open_db(path);
  ASSERT_TRUE(run_migrations(conn, kTable, {}));
  ASSERT_TRUE(conn.conn.set_busy_timeout(100));
  // The whole busy budget (30 s in production) shortened, so that the run
  // gives up after a few attempts.
  set_busy_wait_total(std::chrono::milliseconds(300));
  ASSERT_TRUE(other.conn.exec("BEGIN IMMEDIATE"));
  auto r = run_migrations(conn, kTable, std::vector<Migration>{{"0001_a", make_a}});
  set_busy_wait_total(kBusyWaitTotal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database is locked");
  ASSERT_TRUE(other.conn.exec("ROLLBACK"));
  auto again = run_migrations(conn, kTable, std::vector<Migration>{{"0001_a", make_a}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::vector<std::string>{"0001_a"});
}

}  // namespace
}  // namespace tarvon
