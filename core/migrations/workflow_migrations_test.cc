/*
 * Runs the workflow migrations on SQLite and PostgreSQL and checks the schema and data they leave,
 * not the texts of their statements. The tests start from a fresh database, from tables without
 * records, from a database one migration behind, and from two processes migrating at the same
 * time. They work through the fixture's db_, and its migrate() records under the workflow
 * bookkeeping table, so a later call in a test builds on what an earlier one recorded.
 */
#include "core/migrations/workflow_migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "core/migrations/migrator_processes.h"
#include "core/testing/test_db.h"

namespace tarvon {
namespace {

using testing_support::ColumnInfo;
using testing_support::IndexInfo;
using testing_support::BothDialectsTest;
using testing_support::PgTestDb;
using testing_support::SqliteTestDb;

// The names are written out again here so that a renamed, missing or reordered entry in the list
// fails. Their number prefixes make text order equal to list order, which the ORDER BY version
// check relies on.
const std::vector<std::string> kNames = {"0001_workflow_initial", "0002_workflow_indexes",
                                         "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data",
                                         "0005_workflow_run_trace_context", "0006_workflow_run_counts"};

class WorkflowMigrationsTest : public BothDialectsTest {
 protected:
  // The result names the migrations that this call applied, not all that are recorded, so it is
  // empty when there was nothing left to do.
  Result<std::vector<std::string>> migrate() {
    const auto list = list_workflow_migrations();
    return db_->migrate_into(kWorkflowMigrationsTable, list);
  }

  std::vector<std::string> column_names(const std::string& table) {
    std::vector<std::string> out;
    for (const ColumnInfo& c : db_->columns(table)) out.push_back(c.name);
    return out;
  }

  // Gives the expected type in the dialect under test. It comes from type_text itself, so a wrong
  // text there shows in the statement tests and not here.
  std::string type(ColumnType t) const { return std::string(type_text(t, GetParam())); }

};

TEST_P(WorkflowMigrationsTest, FreshDatabaseGetsTheWholeSchemaThenNothing) {
  auto applied = migrate();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, kNames);
  std::vector<std::string> recorded;
  for (auto& row : db_->rows("SELECT version FROM workflow_schema_migrations ORDER BY version")) {
    recorded.push_back(*row[0]);
  }
  EXPECT_EQ(recorded, kNames);

  const std::string text = type(ColumnType::Text), big = type(ColumnType::BigInteger),
                    i32 = type(ColumnType::Integer), blob = type(ColumnType::Blob);
  const std::optional<std::string> none;
  // After name and type come whether the column is NOT NULL, its default as SQL text, and 1 for
  // the primary key column or 0 for the others.
  const std::vector<ColumnInfo> definitions = {
      {"id", text, true, none, 1},           {"name", text, true, none, 0},
      {"version", i32, true, "1", 0},        {"dag_data", blob, true, none, 0},
      {"step_metadata", text, true, none, 0}, {"created_at", big, true, none, 0},
  };
  // Columns stand in the order they arrived: ten from the first migration, then namespace from the
  // third, the trace pair from the fifth and the three counts from the sixth.
  const std::vector<ColumnInfo> runs = {
      {"id", text, true, none, 1},
      {"definition_id", text, true, none, 0},
      {"params", text, false, none, 0},
      {"state", text, true, "'pending'", 0},
      {"started_at", big, false, none, 0},
      {"completed_at", big, false, none, 0},
      {"error", text, false, none, 0},
      {"parent_run_id", text, false, none, 0},
      {"parent_node_name", text, false, none, 0},
      {"created_at", big, true, none, 0},
      {"namespace", text, false, none, 0},
      {"traceparent", text, false, none, 0},
      {"tracestate", text, false, none, 0},
      {"open_nodes", big, false, none, 0},
      {"failed_nodes", big, false, none, 0},
      {"node_seq", big, false, none, 0},
  };
  // fan_in_data is missing because the fourth migration dropped it. The compensation columns
  // follow error because the first migration adds them after creating the table, and position
  // comes last, from the sixth.
  const std::vector<ColumnInfo> nodes = {
      {"id", text, true, none, 1},
      {"run_id", text, true, none, 0},
      {"node_name", text, true, none, 0},
      {"job_id", text, false, none, 0},
      {"status", text, true, "'pending'", 0},
      {"result_hash", text, false, none, 0},
      {"fan_out_count", i32, false, none, 0},
      {"started_at", big, false, none, 0},
      {"completed_at", big, false, none, 0},
      {"error", text, false, none, 0},
      {"compensation_job_id", text, false, none, 0},
      {"compensation_started_at", big, false, none, 0},
      {"compensation_completed_at", big, false, none, 0},
      {"compensation_error", text, false, none, 0},
      {"position", big, false, none, 0},
  };
  EXPECT_EQ(db_->columns("workflow_definitions"), definitions);
  EXPECT_EQ(db_->columns("workflow_runs"), runs);
  EXPECT_EQ(db_->columns("workflow_nodes"), nodes);

  // The entries are listed by name, to match the sort below; the comparison would fail on the same
  // indexes in another order.
  std::vector<IndexInfo> want = {
      {"idx_wf_def_name", "workflow_definitions", false, false, "name"},
      {"idx_wf_def_name_version", "workflow_definitions", true, false, "name,version"},
      {"idx_wf_node_run", "workflow_nodes", false, false, "run_id"},
      {"idx_wf_node_run_name", "workflow_nodes", true, false, "run_id,node_name"},
      {"idx_wf_node_status", "workflow_nodes", false, false, "run_id,status"},
      {"idx_wf_run_def", "workflow_runs", false, false, "definition_id"},
      {"idx_wf_run_state", "workflow_runs", false, false, "state"},
      {"idx_workflow_runs_created_at", "workflow_runs", false, false, "created_at"},
      {"idx_workflow_runs_namespace_created_at", "workflow_runs", false, false, "namespace,created_at"},
  };
  std::vector<IndexInfo> got;
  for (IndexInfo& i : db_->indexes()) {
    // Primary keys bring their own index; the nine are the schema's.
    if (i.name.starts_with("idx_")) got.push_back(std::move(i));
  }
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(got, want);

  // All six names are recorded by now, so a second run must succeed and apply none.
  auto again = migrate();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
}

TEST_P(WorkflowMigrationsTest, DefaultsAndUniqueKeysHold) {
  ASSERT_TRUE(migrate());
  // The run goes in before its definition 'd' exists, which works because the tables declare no
  // foreign keys.
  ASSERT_TRUE(db_->exec("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('r', 'd', 1)"));
  ASSERT_TRUE(db_->exec("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'r', 'a')"));
  ASSERT_TRUE(db_->exec("INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) "
                        "VALUES ('d', 'w', '', '{}', 1)"));
  EXPECT_EQ(db_->value("SELECT state FROM workflow_runs"), "pending");
  EXPECT_EQ(db_->value("SELECT status FROM workflow_nodes"), "pending");
  EXPECT_EQ(db_->value("SELECT version FROM workflow_definitions"), "1");
  // The id is new, but run 'r' already has a node named 'a', so the unique index on run_id and
  // node_name refuses the row.
  EXPECT_FALSE(db_->exec("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n2', 'r', 'a')"));
  // No version is given, so the default 1 applies and the pair ('w', 1) collides with the first
  // definition.
  EXPECT_FALSE(db_->exec("INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) "
                         "VALUES ('d2', 'w', '', '{}', 1)"));
}

TEST_P(WorkflowMigrationsTest, UnrecordedTablesAndAGoneColumnMigrateAgain) {
  // Tables of an older build: the first form without the compensation
  // columns, and no bookkeeping at all.
  std::vector<Migration> tables_only = {{"0001_workflow_initial", [](SqlDialect d) {
                                           auto all = list_workflow_migrations()[0].up(d);
                                           // Keeps the three CREATE TABLE statements and cuts off
                                           // the indexes and compensation columns. This relies on
                                           // the first migration listing its tables first.
                                           all.resize(3);
                                           return all;
                                         }}};
  // Recording under another bookkeeping name leaves the workflow table without entries, so
  // migrate() takes every migration as still to be applied.
  ASSERT_TRUE(db_->migrate_into("older_build", tables_only));
  // fan_in_data is still present here. The row is there to show that the later changes to the
  // table keep its data.
  ASSERT_TRUE(db_->exec("INSERT INTO workflow_nodes (id, run_id, node_name, fan_in_data) VALUES ('n', 'r', 'a', 'x')"));
  auto applied = migrate();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, kNames);
  // The first form has 11 columns; four compensation columns and position are added and
  // fan_in_data is dropped, which makes 15.
  EXPECT_EQ(column_names("workflow_nodes").size(), 15u);
  EXPECT_EQ(db_->value("SELECT node_name FROM workflow_nodes"), "a");

  // Every object in place, fan_in_data gone, nothing recorded: all five
  // apply again and change nothing.
  const auto before = column_names("workflow_nodes");
  // Only the records go; the schema stays as the last run left it.
  ASSERT_TRUE(db_->exec("DELETE FROM workflow_schema_migrations"));
  auto again = migrate();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, kNames);
  // fan_in_data does not come back, because the first migration's CREATE TABLE leaves the existing
  // table alone. The fourth then meets a column that is already gone.
  EXPECT_EQ(column_names("workflow_nodes"), before);
  EXPECT_EQ(column_names("workflow_runs").size(), 16u);
}

// Runs written before the counts came are counted by the sixth migration
// from their nodes as they stand; their nodes keep no number.
TEST_P(WorkflowMigrationsTest, TheCountsMigrationCountsEveryRunFromItsNodes) {
  const std::vector<Migration> all = list_workflow_migrations();
  // Stops one short of the full list, so the runs below are written before the count columns
  // exist. The test needs the counts migration to be the last entry; a newer one after it would
  // change what is left out.
  const std::vector<Migration> before(all.begin(), all.end() - 1);
  ASSERT_TRUE(db_->migrate_into(kWorkflowMigrationsTable, before));
  // r2 never gets a node and stands for the run whose counts must be zero.
  ASSERT_TRUE(db_->exec("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('r1', 'd', 1), "
                        "('r2', 'd', 2)"));
  const char* statuses[] = {"pending", "running", "waiting_approval", "compensating", "completed", "failed",
                            "failed", "skipped", "cache_hit", "compensated", "compensation_failed", "odd"};
  int i = 0;
  for (const char* status : statuses) {
    // Each node needs its own name as well as its own id, since a name may occur once in a run.
    ASSERT_TRUE(db_->exec("INSERT INTO workflow_nodes (id, run_id, node_name, status) VALUES ('n" +
                          std::to_string(i) + "', 'r1', 'a" + std::to_string(i) + "', '" + status + "')"));
    ++i;
  }
  auto applied = migrate();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, std::vector<std::string>{"0006_workflow_run_counts"});
  // Open: pending, running, waiting_approval, compensating and the unknown
  // text (read as pending).
  EXPECT_EQ(db_->value("SELECT open_nodes FROM workflow_runs WHERE id = 'r1'"), "5");
  // Of the 12 nodes, 7 are in a terminal status, two of them failed. That leaves the 5 open ones
  // above, and compensation_failed does not count as failed.
  EXPECT_EQ(db_->value("SELECT failed_nodes FROM workflow_runs WHERE id = 'r1'"), "2");
  EXPECT_EQ(db_->value("SELECT node_seq FROM workflow_runs WHERE id = 'r1'"), "12");
  // The zeros also show that no count is NULL, since one NULL operand would turn the whole joined
  // text into NULL.
  EXPECT_EQ(db_->value("SELECT open_nodes || ':' || failed_nodes || ':' || node_seq FROM workflow_runs "
                       "WHERE id = 'r2'"),
            "0:0:0");
  // The update fills in the runs only, so the 12 nodes keep a NULL position although their run has
  // node_seq 12.
  EXPECT_EQ(db_->value("SELECT count(*) FROM workflow_nodes WHERE position IS NULL"), "12");
}

// Each child gets just a path or schema name and opens its own connection from it, so the two
// processes meet in the database and share no connection of the fixture.
TEST_P(WorkflowMigrationsTest, TwoProcessesMigratingOneFreshDatabaseBothSucceed) {
  testing_support::MigrateInChild child;
  if (GetParam() == SqlDialect::Sqlite) {
    // The cast is unchecked; it holds because the parameter tested above also decides which
    // database the fixture opens.
    const std::string path = static_cast<SqliteTestDb&>(*db_).path();
    child = [path]() -> Result<std::vector<std::string>> {
      auto conn = testing_support::open_migrator_conn(path, 5000, false);
      if (!conn) return fail(conn.error());
      PooledConn session(std::move(*conn));
      const auto list = list_workflow_migrations();
      return run_migrations(session, kWorkflowMigrationsTable, list);
    };
  } else {
    const std::string schema = static_cast<PgTestDb&>(*db_).schema();
    child = [schema]() -> Result<std::vector<std::string>> {
      auto session = testing_support::connect_to_schema(schema);
      if (!session) return fail(session.error());
      const auto list = list_workflow_migrations();
      return run_migrations(*session, kWorkflowMigrationsTable, list);
    };
  }
  // A multiset keeps duplicates: a migration reported as applied by both processes would be in it
  // twice and fail the comparison, where a set would hide it.
  std::multiset<std::string> seen;
  testing_support::run_two_migrators(child, seen);
  // A fatal assertion inside the helper only returns from the helper, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  // It does not matter which process applied which migration, only that together they report each
  // name once.
  EXPECT_EQ(seen, std::multiset<std::string>(kNames.begin(), kNames.end()));
  EXPECT_EQ(db_->value("SELECT count(*) FROM workflow_schema_migrations"), "6");
  EXPECT_EQ(column_names("workflow_runs").size(), 16u);
}

// The last argument names the two instances Sqlite and Postgres, so that a failure shows its
// dialect and not just an index.
INSTANTIATE_TEST_SUITE_P(Dialects, WorkflowMigrationsTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace tarvon
