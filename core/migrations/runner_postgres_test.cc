#include "core/migrations/runner.h"

#include <gtest/gtest.h>

#include <set>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/job_migrations.h"
#include "core/migrations/migrator_processes.h"
#include "core/testing/held_call.h"
#include "core/testing/test_support.h"
#include "core/db/postgres/pg_session.h"

namespace tarvon {
namespace {

constexpr std::string_view kPgTable = "schema_migrations";

using PgRunnerTest = testing_support::PgSchemaFixture;
using testing_support::call_held_until_released;

std::vector<std::string> pg_all_names() {
  std::vector<std::string> names;
  for (const auto& m : list_migrations()) names.emplace_back(m.name());
  return names;
}

int64_t pg_query_int(PgConn& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r && r->rows() > 0 ? r->int64_at(0, 0) : -1;
}

bool pg_table_exists(PgConn& conn, const std::string& name) {
  return pg_query_int(conn, "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                         "AND table_name = '" + name + "'") > 0;
}

TEST_F(PgRunnerTest, FreshSchemaGetsAllThenNothing) {
  auto list = list_migrations();
  const int64_t before = migration_clock_ms();
  auto first = run_migrations(session(), kPgTable, list);
  const int64_t after = migration_clock_ms();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, pg_all_names());
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM schema_migrations"), 31);
  EXPECT_GE(pg_query_int(conn(), "SELECT min(applied_at) FROM schema_migrations"), before);
  EXPECT_LE(pg_query_int(conn(), "SELECT max(applied_at) FROM schema_migrations"), after);
  // Everything landed in the schema on the search path: 22 tables and the
  // bookkeeping table.
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + schema_ +
                                  "'"),
            23);

  auto second = run_migrations(session(), kPgTable, list);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM schema_migrations"), 31);
}

TEST_F(PgRunnerTest, RecordedPrefixAppliesOnlyTheRest) {
  auto list = list_migrations();
  std::vector<Migration> prefix(list.begin(), list.begin() + 12);
  auto first = run_migrations(session(), kPgTable, prefix);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 12u);
  ASSERT_TRUE(conn().exec("INSERT INTO schema_migrations VALUES ('9999_from_the_future', 1)"));
  auto rest = run_migrations(session(), kPgTable, list);
  ASSERT_TRUE(rest) << rest.error().message();
  auto names = pg_all_names();
  EXPECT_EQ(*rest, std::vector<std::string>(names.begin() + 12, names.end()));
}

TEST_F(PgRunnerTest, EmptyListCreatesOnlyTheTable) {
  auto r = run_migrations(session(), "workflow_schema_migrations", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(pg_table_exists(conn(), "workflow_schema_migrations"));
  EXPECT_FALSE(pg_table_exists(conn(), "schema_migrations"));
}

std::vector<MigrationStatement> pg_make_a(SqlDialect) { return {fixed_statement("CREATE TABLE a (x integer)")}; }
std::vector<MigrationStatement> pg_make_b(SqlDialect) { return {fixed_statement("CREATE TABLE b (x integer)")}; }
std::vector<MigrationStatement> pg_needs_a(SqlDialect) { return {fixed_statement("INSERT INTO a VALUES (1)")}; }
std::vector<MigrationStatement> pg_third_fails(SqlDialect) {
  return {fixed_statement("CREATE TABLE first_t (x integer)"), fixed_statement("INSERT INTO first_t VALUES (7)"),
          fixed_statement("INSERT INTO missing_table VALUES (1)"), fixed_statement("CREATE TABLE never (x integer)")};
}

TEST_F(PgRunnerTest, DuplicateNamesAreRefused) {
  const std::vector<Migration> list = {{"0001_y", pg_make_b}, {"0002_x", pg_make_a}, {"0002_x", pg_make_b}};
  auto r = run_migrations(session(), kPgTable, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(r.error().text(), "duplicate migration version: 0002_x");
  EXPECT_FALSE(pg_table_exists(conn(), "b"));
}

TEST_F(PgRunnerTest, AppliesInNameOrderWhateverTheListOrder) {
  const std::vector<Migration> list = {{"0003_fill_a", pg_needs_a}, {"0002_make_a", pg_make_a}};
  auto r = run_migrations(session(), kPgTable, list);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"0002_make_a", "0003_fill_a"}));
}

TEST_F(PgRunnerTest, FailingStatementRollsBackItsMigrationAndRow) {
  const std::vector<Migration> list = {{"0001_ok", pg_make_a}, {"0002_broken", pg_third_fails}, {"0003_after", pg_make_b}};
  auto r = run_migrations(session(), kPgTable, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(r.error().text(), "relation \"missing_table\" does not exist");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_TRUE(pg_table_exists(conn(), "a"));
  EXPECT_FALSE(pg_table_exists(conn(), "first_t"));
  EXPECT_FALSE(pg_table_exists(conn(), "b"));
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM schema_migrations"), 1);
}

TEST_F(PgRunnerTest, InsideACallersTransactionUsesASavepoint) {
  ASSERT_TRUE(conn().exec("CREATE TABLE keep (x integer); BEGIN; INSERT INTO keep VALUES (1)"));
  ASSERT_TRUE(run_migrations(session(), kPgTable, std::vector<Migration>{{"0001_ok", pg_make_a}}));
  auto failed = run_migrations(session(), kPgTable, std::vector<Migration>{{"0002_bad", pg_third_fails}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(conn().in_transaction());
  ASSERT_TRUE(conn().exec("COMMIT"));
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM keep"), 1);
  EXPECT_TRUE(pg_table_exists(conn(), "a"));
  EXPECT_FALSE(pg_table_exists(conn(), "first_t"));
}

// The lock key is shared by every migrating session on the server, so the
// check looks only at the runner's own session: other tests may be
// migrating their own schemas at the same moment.
TEST_F(PgRunnerTest, LockIsReleasedAfterSuccessAndFailure) {
  const std::string held =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND objid = " +
      std::to_string(static_cast<uint32_t>(kMigrationLockKey & 0xffffffff));
  for (const auto& list : {std::vector<Migration>{{"0001_ok", pg_make_a}}, std::vector<Migration>{{"0002_bad", pg_third_fails}}}) {
    (void)run_migrations(session(), kPgTable, list);
    auto r = conn().exec(held);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text_at(0, 0), "0") << list[0].name();
  }
}

TEST_F(PgRunnerTest, AddAndDropColumnFormsAreHarmlessWhenDone) {
  ASSERT_TRUE(conn().exec("CREATE TABLE t (a integer)"));
  EXPECT_TRUE(conn().exec(build_add_column(SqlDialect::Postgres, "t", nullable("a", ColumnType::Integer)).sql));
  EXPECT_TRUE(conn().exec(build_drop_column(SqlDialect::Postgres, "t", "gone").sql));
}

// Another session inserts the bookkeeping row of 0001 and holds its
// transaction open; the runner's insert waits on the key, fails once the
// other commits, finds the version recorded and goes on.
TEST_F(PgRunnerTest, VersionRecordedMeanwhileIsSkipped) {
  const std::vector<Migration> list = {{"0001_a", pg_make_a}, {"0002_b", pg_make_b}};
  ASSERT_TRUE(run_migrations(session(), kPgTable, {}));
  PgSession other = connect_again();
  ASSERT_TRUE(other.conn.exec("BEGIN"));
  ASSERT_TRUE(other.conn.exec("INSERT INTO schema_migrations VALUES ('0001_a', 1)"));
  ASSERT_TRUE(other.conn.exec("CREATE TABLE a (x integer)"));
  auto result = call_held_until_released([&] { return run_migrations(session(), kPgTable, list); },
                                         [&] { ASSERT_TRUE(other.conn.exec("COMMIT")); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, std::vector<std::string>{"0002_b"});
}

TEST_F(PgRunnerTest, RunnerWaitsForTheMigrationLock) {
  PgSession other = connect_again();
  auto held = MigrationLock::acquire(other);
  ASSERT_TRUE(held);
  auto r = call_held_until_released(
      [&] { return run_migrations(session(), kPgTable, std::vector<Migration>{{"0001_a", pg_make_a}}); },
      [&] { auto release = std::move(*held); });
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(pg_table_exists(conn(), "a"));
}

// Each child process migrates the test schema on its own connection.
Result<std::vector<std::string>> migrate_schema(const std::string& schema) {
  auto conn = PgConn::connect(testing_support::pg_test_url());
  if (!conn) return fail(conn.error());
  PgSession session(std::move(*conn));
  if (auto r = set_pg_search_path(session, schema); !r) return fail(r.error());
  auto list = list_migrations();
  return run_migrations(session, kPgTable, list);
}

TEST_F(PgRunnerTest, TwoProcessesApplyEachMigrationOnce) {
  std::multiset<std::string> seen;
  testing_support::run_two_migrators([&] { return migrate_schema(schema_); }, seen);
  if (HasFatalFailure()) return;
  auto names = pg_all_names();
  EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM schema_migrations"), 31);
}

TEST(PgSchemaNameTest, OnlyLettersDigitsAndUnderscore) {
  EXPECT_TRUE(validate_pg_schema_name("tarvon"));
  EXPECT_TRUE(validate_pg_schema_name("Tenant_42"));
  auto empty = validate_pg_schema_name("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "config error: Schema name cannot be empty");
  for (const char* bad : {"a b", "x\"; DROP SCHEMA public; --", "t-1", "caf\xC3\xA9", "a.b"}) {
    auto r = validate_pg_schema_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().text(), "Invalid schema name '" + std::string(bad) +
                                    "': only alphanumeric characters and underscores are allowed");
  }
  // PostgreSQL would cut a longer name to its first 63 bytes.
  EXPECT_TRUE(validate_pg_schema_name(std::string(63, 's')));
  auto long_name = validate_pg_schema_name(std::string(64, 's'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().text(),
            "Schema name is 64 bytes, PostgreSQL keeps at most 63: '" + std::string(63, 's') + "...'");
}

TEST_F(PgRunnerTest, InvalidSchemaNamesNeverReachTheServer) {
  EXPECT_FALSE(create_pg_schema(session(), "x\"; DROP TABLE t; --"));
  EXPECT_FALSE(set_pg_search_path(session(), ""));
  EXPECT_EQ(conn().last_sqlstate(), "");
}

}  // namespace
}  // namespace tarvon
