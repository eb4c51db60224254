/*
 * Runs the shared migration cases against PostgreSQL and adds what takes a server to show: the
 * advisory lock, a version recorded by another session, two processes migrating at once, and the
 * schema name rules. Each shared case gets a RunnerDb whose callbacks go through the fixture's own
 * connection, the one the runner's session uses, so a case sees the transaction state the runner
 * leaves. The contention tests hold a lock or an uncommitted row on a second session and release
 * it while the migration is under way.
 */
#include "core/migrations/runner.h"

#include <gtest/gtest.h>

#include <set>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/job_migrations.h"
#include "core/migrations/migrator_processes.h"
#include "core/migrations/runner_test_cases.h"
#include "core/testing/held_call.h"
#include "core/testing/test_db.h"
#include "core/testing/test_support.h"
#include "core/db/postgres/pg_session.h"

namespace tarvon {
namespace {

using namespace runner_cases;
using testing_support::call_held_until_released;

int64_t pg_query_int(PgConn& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  // EXPECT_TRUE above does not stop the function, so a failed query still needs an answer; -1 is
  // one that no count can give.
  return r && r->rows() > 0 ? r->int64_at(0, 0) : -1;
}

bool pg_table_exists(PgConn& conn, const std::string& name) {
  // current_schema() limits the search to the test's own schema, so a table of that name in
  // another test's schema does not count. A failed query gives -1 and reads as absent.
  return pg_query_int(conn, "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                         "AND table_name = '" + name + "'") > 0;
}

class PgRunnerTest : public testing_support::PgSchemaFixture {
 protected:
  // The test's schema as the runner cases see it.
  RunnerDb db() {
    // The values follow RunnerDb's field order. The lambdas hold this, so the result must not
    // outlive the test object; the last text is compared with the runner's error for equality.
    return {session(),
            [this](const std::string& sql) { return conn().exec(sql).has_value(); },
            [this](const std::string& sql) { return pg_query_int(conn(), sql); },
            [this](const std::string& name) { return pg_table_exists(conn(), name); },
            [this] { return conn().in_transaction(); },
            "relation \"missing_table\" does not exist"};
  }
};

TEST_F(PgRunnerTest, FreshSchemaGetsAllThenNothing) {
  // A fatal failure inside the case returns only from the case; the macro carries it up, so that
  // the table count below is not run on a half-migrated schema.
  ASSERT_NO_FATAL_FAILURE(fresh_database_gets_all_then_nothing(db()));
  // Everything landed in the schema on the search path: 22 tables and the
  // bookkeeping table.
  EXPECT_EQ(pg_query_int(conn(), "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + schema_ +
                                  "'"),
            23);
}

TEST_F(PgRunnerTest, RecordedPrefixAppliesOnlyTheRest) { recorded_prefix_applies_only_the_rest(db()); }

TEST_F(PgRunnerTest, EmptyListCreatesOnlyTheTable) { empty_list_creates_only_the_table(db()); }

TEST_F(PgRunnerTest, DuplicateNamesAreRefused) { duplicate_names_are_refused(db()); }

TEST_F(PgRunnerTest, AppliesInNameOrderWhateverTheListOrder) { applies_in_name_order_whatever_the_list_order(db()); }

TEST_F(PgRunnerTest, FailingStatementRollsBackItsMigrationAndRow) {
  failing_statement_rolls_back_its_migration_and_row(db());
}

TEST_F(PgRunnerTest, InsideACallersTransactionUsesASavepoint) { inside_a_callers_transaction_uses_a_savepoint(db()); }

// The lock key is shared by every migrating session on the server, so the
// check looks only at the runner's own session: other tests may be
// migrating their own schemas at the same moment.
TEST_F(PgRunnerTest, LockIsReleasedAfterSuccessAndFailure) {
  // pg_locks shows a 64-bit advisory key in two halves, the low 32 bits in objid, which is
  // unsigned; a key of 0x100000002 would appear there as 2.
  const std::string held =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND objid = " +
      std::to_string(static_cast<uint32_t>(kMigrationLockKey & 0xffffffff));
  // One list succeeds and the other fails at its third statement; the result is dropped because
  // only the lock matters here.
  for (const auto& list : {std::vector<Migration>{{"0001_ok", make_a}}, std::vector<Migration>{{"0002_bad", third_fails}}}) {
    (void)run_migrations(session(), kRunnerTable, list);
    auto r = conn().exec(held);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text_at(0, 0), "0") << list[0].name();
  }
}

TEST_F(PgRunnerTest, AddAndDropColumnFormsAreHarmlessWhenDone) {
  ASSERT_TRUE(conn().exec("CREATE TABLE t (a integer)"));
  // Both statements go straight to the server, past execute_migration_statement, so their text
  // alone has to tolerate a column that exists already or one that does not.
  EXPECT_TRUE(conn().exec(build_add_column(SqlDialect::Postgres, "t", nullable("a", ColumnType::Integer)).sql));
  EXPECT_TRUE(conn().exec(build_drop_column(SqlDialect::Postgres, "t", "gone").sql));
}

// Another session inserts the bookkeeping row of 0001 and holds its
// transaction open; the runner's insert waits on the key, fails once the
// other commits, finds the version recorded and goes on.
TEST_F(PgRunnerTest, VersionRecordedMeanwhileIsSkipped) {
  const std::vector<Migration> list = {{"0001_a", make_a}, {"0002_b", make_b}};
  // An empty run creates the bookkeeping table, which the other session needs before it can insert
  // its row.
  ASSERT_TRUE(run_migrations(session(), kRunnerTable, {}));
  PgSession other = connect_again();
  ASSERT_TRUE(other.conn.exec("BEGIN"));
  ASSERT_TRUE(other.conn.exec("INSERT INTO schema_migrations VALUES ('0001_a', 1)"));
  ASSERT_TRUE(other.conn.exec("CREATE TABLE a (x integer)"));
  auto result = call_held_until_released([&] { return run_migrations(session(), kRunnerTable, list); },
                                         [&] { ASSERT_TRUE(other.conn.exec("COMMIT")); });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, std::vector<std::string>{"0002_b"});
}

TEST_F(PgRunnerTest, RunnerWaitsForTheMigrationLock) {
  PgSession other = connect_again();
  auto held = MigrationLock::acquire(other);
  ASSERT_TRUE(held);
  // Moving the lock into a local gives it up when the release callback returns; left in held, it
  // would last until the end of the test, with the runner still waiting.
  auto r = call_held_until_released(
      [&] { return run_migrations(session(), kRunnerTable, std::vector<Migration>{{"0001_a", make_a}}); },
      [&] { auto release = std::move(*held); });
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(pg_table_exists(conn(), "a"));
}

// Each child process migrates the test schema on its own connection.
Result<std::vector<std::string>> migrate_schema(const std::string& schema) {
  auto session = testing_support::connect_to_schema(schema);
  if (!session) return fail(session.error());
  auto list = list_migrations();
  return run_migrations(*session, kRunnerTable, list);
}

TEST_F(PgRunnerTest, TwoProcessesApplyEachMigrationOnce) {
  // A multiset keeps repeats: a migration applied by both processes would be in it twice and fail
  // the comparison, where a set would hide it.
  std::multiset<std::string> seen;
  testing_support::run_two_migrators([&] { return migrate_schema(schema_); }, seen);
  if (HasFatalFailure()) return;
  expect_each_migration_applied_once(db(), seen);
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
  // A control character is shown escaped, never raw.
  auto nul = validate_pg_schema_name(std::string("a\0b", 3));
  // The length of 3 keeps the zero byte in the name; without it the string would end after the a,
  // which is a valid name.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "Invalid schema name 'a\\x00b': only alphanumeric characters and underscores are allowed");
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
