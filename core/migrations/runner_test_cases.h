// The migration runner's behaviours that do not depend on the database,
// written once for the SQLite and the PostgreSQL runner tests: each test
// hands a case a fresh database of its own. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/migrations/statement.h"

namespace tarvon::runner_cases {

// A fresh database the runner migrates, as the cases see it.
struct RunnerDb {
  SqlSession& session;
  // Runs SQL text without binds; false when it fails.
  std::function<bool(const std::string&)> exec;
  // The first cell of a one-row query, as an integer.
  std::function<int64_t(const std::string&)> query_int;
  std::function<bool(const std::string&)> table_exists;
  std::function<bool()> in_transaction;
  // What the database says of an insert into a table that does not exist.
  std::string missing_table_error;
};

inline constexpr std::string_view kRunnerTable = "schema_migrations";

// Migrations of the cases: statements both databases take as written.
inline std::vector<MigrationStatement> make_a(SqlDialect) { return {fixed_statement("CREATE TABLE a (x integer)")}; }
inline std::vector<MigrationStatement> make_b(SqlDialect) { return {fixed_statement("CREATE TABLE b (x integer)")}; }
inline std::vector<MigrationStatement> make_c(SqlDialect) { return {fixed_statement("CREATE TABLE c (y integer)")}; }
inline std::vector<MigrationStatement> needs_a(SqlDialect) { return {fixed_statement("INSERT INTO a VALUES (1)")}; }
// Its third statement fails: the table it inserts into does not exist.
inline std::vector<MigrationStatement> third_fails(SqlDialect) {
  return {fixed_statement("CREATE TABLE first_t (x integer)"), fixed_statement("INSERT INTO first_t VALUES (7)"),
          fixed_statement("INSERT INTO missing_table VALUES (1)"), fixed_statement("CREATE TABLE never (x integer)")};
}

// The names of the job migrations, in the order they apply.
inline std::vector<std::string> job_migration_names() {
  std::vector<std::string> names;
  for (const auto& m : list_migrations()) names.emplace_back(m.name());
  return names;
}

// How many job migrations there are: the rows "schema_migrations" holds once
// all of them are recorded.
inline int64_t job_migration_count() { return static_cast<int64_t>(list_migrations().size()); }

// A fresh database gets every job migration, stamped while the run lasted;
// a second run applies nothing.
inline void fresh_database_gets_all_then_nothing(const RunnerDb& db) {
  auto list = list_migrations();
  const int64_t before = migration_clock_ms();
  auto first = run_migrations(db.session, kRunnerTable, list);
  const int64_t after = migration_clock_ms();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, job_migration_names());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM schema_migrations"), job_migration_count());
  EXPECT_GE(db.query_int("SELECT min(applied_at) FROM schema_migrations"), before);
  EXPECT_LE(db.query_int("SELECT max(applied_at) FROM schema_migrations"), after);

  auto second = run_migrations(db.session, kRunnerTable, list);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM schema_migrations"), job_migration_count());
}

// With a prefix of the list recorded, a run applies only the rest; a
// version from a newer build is left alone.
inline void recorded_prefix_applies_only_the_rest(const RunnerDb& db) {
  auto list = list_migrations();
  std::vector<Migration> prefix(list.begin(), list.begin() + 12);
  auto first = run_migrations(db.session, kRunnerTable, prefix);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 12u);
  EXPECT_EQ(first->back(), "0012_worker_registry_fingerprint");
  ASSERT_TRUE(db.exec("INSERT INTO schema_migrations VALUES ('9999_from_the_future', 1)"));

  auto rest = run_migrations(db.session, kRunnerTable, list);
  ASSERT_TRUE(rest) << rest.error().message();
  auto names = job_migration_names();
  EXPECT_EQ(*rest, std::vector<std::string>(names.begin() + 12, names.end()));
  // The one from the future stays recorded beside them.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM schema_migrations"), job_migration_count() + 1);
}

inline void empty_list_creates_only_the_table(const RunnerDb& db) {
  auto r = run_migrations(db.session, "workflow_schema_migrations", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(db.table_exists("workflow_schema_migrations"));
  EXPECT_FALSE(db.table_exists("schema_migrations"));
}

// A name twice in the list, wherever it stands, refuses the whole list.
inline void duplicate_names_are_refused(const RunnerDb& db) {
  const std::vector<Migration> lists[] = {
      {{"0002_x", make_a}, {"0001_y", make_b}, {"0002_x", make_c}},
      {{"0001_y", make_b}, {"0002_x", make_a}, {"0002_x", make_b}},
  };
  for (const std::vector<Migration>& list : lists) {
    SCOPED_TRACE(list[0].name());
    auto r = run_migrations(db.session, kRunnerTable, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().text(), "duplicate migration version: 0002_x");
    EXPECT_FALSE(db.table_exists("b"));
  }
}

inline void applies_in_name_order_whatever_the_list_order(const RunnerDb& db) {
  const std::vector<Migration> list = {{"0003_fill_a", needs_a}, {"0002_make_a", make_a}};
  auto r = run_migrations(db.session, kRunnerTable, list);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"0002_make_a", "0003_fill_a"}));
}

// A failing statement takes its whole migration and bookkeeping row back,
// keeps what earlier migrations did, and the next run resumes at the failed
// migration once it can succeed.
inline void failing_statement_rolls_back_its_migration_and_row(const RunnerDb& db) {
  const std::vector<Migration> list = {{"0001_ok", make_a}, {"0002_broken", third_fails}, {"0003_after", make_b}};
  auto r = run_migrations(db.session, kRunnerTable, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(r.error().text(), db.missing_table_error);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.table_exists("a"));
  EXPECT_FALSE(db.table_exists("first_t"));
  EXPECT_FALSE(db.table_exists("b"));
  EXPECT_EQ(db.query_int("SELECT count(*) FROM schema_migrations"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM schema_migrations WHERE version = '0001_ok'"), 1);

  const std::vector<Migration> fixed = {{"0001_ok", make_a}, {"0002_broken", make_c}, {"0003_after", make_b}};
  auto again = run_migrations(db.session, kRunnerTable, fixed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (std::vector<std::string>{"0002_broken", "0003_after"}));
}

// Inside a transaction of the caller's, a migration that fails takes back
// only itself: the caller's transaction and earlier migrations stay.
inline void inside_a_callers_transaction_uses_a_savepoint(const RunnerDb& db) {
  ASSERT_TRUE(db.exec("CREATE TABLE keep (x integer); BEGIN; INSERT INTO keep VALUES (1)"));
  ASSERT_TRUE(run_migrations(db.session, kRunnerTable, std::vector<Migration>{{"0001_ok", make_a}}));
  auto failed = run_migrations(db.session, kRunnerTable, std::vector<Migration>{{"0002_bad", third_fails}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(db.query_int("SELECT count(*) FROM keep"), 1);
  EXPECT_TRUE(db.table_exists("a"));
  EXPECT_FALSE(db.table_exists("first_t"));
}

// After two processes migrated `db` at once: each job migration was applied
// by one of them (`seen` holds what both applied) and recorded once.
inline void expect_each_migration_applied_once(const RunnerDb& db, const std::multiset<std::string>& seen) {
  auto names = job_migration_names();
  EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_EQ(db.query_int("SELECT count(*) FROM schema_migrations"), job_migration_count());
}

}  // namespace tarvon::runner_cases
