// Renders every workflow statement in both dialects and diffs the listing
// against testdata/statements_workflow.golden (see
// core/testing/golden_harness.h); checks the rendering invariants; and
// prepares every statement on a SQLite file and a PostgreSQL schema migrated
// with the workflow migrations, so that every table, column and bind type it
// names exists.
#include <gtest/gtest.h>

#include "core/migrations/runner.h"
#include "core/migrations/statement.h"
#include "core/testing/test_support.h"
#include "core/migrations/workflow_migrations.h"
#include "core/db/postgres/pg_session.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/catalog_workflow.h"
#include "core/sql/golden_cases.h"
#include "core/testing/golden_harness.h"
#include "core/testing/test_db.h"
#include "core/testing/source_dir.h"

namespace tarvon::sql {
namespace {

namespace n = col::workflow_nodes;

const std::string kWorkflowGoldenPath = testing_support::source_dir() + "/core/sql/testdata/statements_workflow.golden";

// A statement with an optional namespace argument is built from one of these two constants. Where
// a case exists in both forms, as for workflow_run_by_id_select, the variant label tells them
// apart: "namespace" for the engaged value, "every" for the empty one.
const std::optional<std::string> kWorkflowNs = std::string("tenant-acme");
// Default-constructed, so it holds std::nullopt. That is a different input from an engaged empty
// string, which would be a namespace value like any other.
const std::optional<std::string> kWorkflowNoNs;

// Declared ahead of its definition because listed_cases() calls it first.
std::vector<GoldenCase> workflow_cases();

// The listing: the select lists (which statements print by name), then the statements.
std::vector<GoldenCase> listed_cases() {
  // The select lists join the listing here and stay out of workflow_cases(), because the two
  // prepare tests hand each of those cases to a database as a whole statement, and a bare column
  // list would not prepare.
  std::vector<GoldenCase> out{list_case("workflow_runs_select_columns", "", workflow_runs_select_columns()),
                              list_case("workflow_nodes_select_columns", "", workflow_nodes_select_columns())};
  // The returned vector is a temporary that lives until the loop ends, and nothing reads it
  // afterwards, so each case can be moved out of it. The loop variable has to be a non-const
  // reference for the move to take effect.
  for (GoldenCase& c : workflow_cases()) out.push_back(std::move(c));
  return out;
}

// Each entry is a statement name, a variant label and a built statement. The tests below all draw
// on this vector, so one push_back brings a statement into the listing, the invariant checks and
// both prepare tests. Name and label together must be unique, which expect_unique_case_names
// checks; give a second case of the same statement its own label.
std::vector<GoldenCase> workflow_cases() {
  std::vector<GoldenCase> out;
  // The optional version selects the form of the lookup: 1234 asks for that version, and
  // std::nullopt in the next case is the form labelled "highest".
  out.push_back(statement_case("workflow_definition_by_name_select", "version",
                               workflow_definition_by_name_select("flow-orders", 1234)));
  out.push_back(statement_case("workflow_definition_by_name_select", "highest",
                               workflow_definition_by_name_select("flow-orders", std::nullopt)));
  out.push_back(statement_case("workflow_definition_by_id_select", "", workflow_definition_by_id_select("def-0451")));
  // The row is filled by position. Several neighbouring members are strings, so two swapped values
  // would still compile; follow the declaration order when a member is added.
  out.push_back(statement_case("workflow_definition_insert", "",
                               workflow_definition_insert({"def-0451", "flow-orders", 1234, "dag-bytes",
                                                           "steps-doc", 17000001})));
  out.push_back(statement_case("workflow_run_by_id_select", "namespace", workflow_run_by_id_select("run-0451", kWorkflowNs)));
  out.push_back(statement_case("workflow_run_by_id_select", "every", workflow_run_by_id_select("run-0451", kWorkflowNoNs)));
  out.push_back(statement_case("workflow_run_seen_select", "namespace", workflow_run_seen_select("run-0451", kWorkflowNs)));
  // Both filter members are set here, while the "none" case passes {} and sets neither. Together
  // the two page cases cover the statement with its optional conditions present and absent.
  const WorkflowRunFilter both{"flow-orders", "state-running"};
  out.push_back(statement_case("workflow_runs_page_select", "none", workflow_runs_page_select({}, kWorkflowNoNs, 5000, 6000)));
  out.push_back(statement_case("workflow_runs_page_select", "name state namespace",
                               workflow_runs_page_select(both, kWorkflowNs, 5000, 6000)));
  // Paging by cursor: std::nullopt asks for the first page, and the next case resumes from a pair
  // of an int64 and a run id, here 17000002 and "run-0452".
  out.push_back(statement_case("workflow_runs_after_select", "no cursor",
                               workflow_runs_after_select({}, kWorkflowNoNs, 5000, std::nullopt)));
  out.push_back(statement_case("workflow_runs_after_select", "name state namespace cursor",
                               workflow_runs_after_select(both, kWorkflowNs, 5000, std::pair<int64_t, std::string>(
                                                                               17000002, "run-0452"))));
  out.push_back(statement_case("workflow_child_runs_select", "namespace", workflow_child_runs_select("run-0451", kWorkflowNs)));
  // Filled by position, with some optional members given and others left std::nullopt, so the
  // single insert case below covers present and absent values in one row.
  WorkflowRunRow run{"run-0451", "def-0451", "params-doc", WorkflowRunState::Pending, 17000003, std::nullopt, std::nullopt,
                     "run-0400", "node-parent", 17000003, "trace-parent", std::nullopt};
  out.push_back(statement_case("workflow_run_insert", "namespace", workflow_run_insert(run, kWorkflowNs)));
  // The state is passed as plain text, unlike the enum in the row above. The sample need not match
  // any stored row, because the database tests here only prepare the statements and never execute
  // them.
  out.push_back(statement_case("workflow_run_state_update", "namespace",
                               workflow_run_state_update("run-0451", kWorkflowNs, "state-failed", "error-text")));
  out.push_back(statement_case("workflow_run_completed_at_update", "every",
                               workflow_run_completed_at_update("run-0451", kWorkflowNoNs, 17000004)));
  // The list holds two states, so the case covers a list with more than one entry. The optional
  // after the new state is left empty here, where the state update above passes "error-text".
  out.push_back(statement_case("workflow_run_finish_update", "namespace",
                               workflow_run_finish_update("run-0451", kWorkflowNs, "state-completed", std::nullopt, 17000005,
                                                          {"state-pending", "state-running"})));
  out.push_back(statement_case("workflow_node_select", "namespace", workflow_node_select("run-0451", "node-fetch", kWorkflowNs)));
  out.push_back(statement_case("workflow_node_select", "every", workflow_node_select("run-0451", "node-fetch", kWorkflowNoNs)));
  out.push_back(statement_case("workflow_run_nodes_select", "namespace", workflow_run_nodes_select("run-0451", kWorkflowNs)));
  // The prefix ends in the opening bracket on purpose: "node-fan[0]" and "node-fan[1]" of the next
  // case start with it, while a node called plain "node-fan" does not.
  out.push_back(statement_case("workflow_nodes_prefix_select", "namespace",
                               workflow_nodes_prefix_select("run-0451", "node-fan[", kWorkflowNs)));
  out.push_back(statement_case("workflow_nodes_named_count_select", "namespace",
                               workflow_nodes_named_count_select("run-0451", {"node-fan[0]", "node-fan[1]"}, kWorkflowNs)));
  // One row serves both insert cases below. Only the last argument, 17 or std::nullopt, differs
  // between them, so whatever differs in their listing comes from that argument.
  WorkflowNodeRow node{"nid-0451", "run-0451", "node-fetch", "job-0451", WorkflowNodeStatus::Pending, std::nullopt, 1234,
                       17000006,   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  out.push_back(statement_case("workflow_node_insert", "numbered", workflow_node_insert(node, 17)));
  out.push_back(statement_case("workflow_node_insert", "unnumbered", workflow_node_insert(node, std::nullopt)));
  // No run id is passed, so the result can span several runs. The cursor therefore names a run and
  // a node, here "run-0451" and "node-fetch"; the case after it passes std::nullopt to begin at
  // the start.
  out.push_back(statement_case("workflow_open_nodes_of_running_select", "namespace cursor",
                               workflow_open_nodes_of_running_select(
                                   kWorkflowNs, 500, std::pair<std::string, std::string>("run-0451", "node-fetch"))));
  out.push_back(statement_case("workflow_open_nodes_of_running_select", "every, from the start",
                               workflow_open_nodes_of_running_select(kWorkflowNoNs, 500, std::nullopt)));
  out.push_back(statement_case("workflow_node_status_select", "namespace",
                               workflow_node_status_select("run-0451", "node-fetch", kWorkflowNs)));
  out.push_back(statement_case("workflow_run_counts_start", "", workflow_run_counts_start("run-0451")));
  // The three numbers are signed. The sample -1, 1, 0 has the shape of one node leaving the first
  // count and entering the second, which a set of totals could not express.
  out.push_back(statement_case("workflow_run_counts_update", "", workflow_run_counts_update("run-0451", -1, 1, 0)));
  out.push_back(statement_case("workflow_run_counts_select", "", workflow_run_counts_select("run-0451")));
  out.push_back(statement_case("workflow_run_state_held_select", "", workflow_run_state_held_select("run-0451")));
  // The changes below build on one another. This one carries assignments only, with no condition
  // on the node's present state, hence "unguarded" in its labels.
  WorkflowNodeChange plain;
  plain.set = {set_text(n::status, "status-failed"), set_text(n::error, "error-text")};
  out.push_back(statement_case("workflow_node_update", "unguarded namespace",
                               workflow_node_update("run-0451", "node-fetch", kWorkflowNs, plain)));
  out.push_back(statement_case("workflow_node_update", "unguarded every",
                               workflow_node_update("run-0451", "node-fetch", kWorkflowNoNs, plain)));
  // A copy of plain, so the assignments stay the same. Against "unguarded namespace", which has
  // the same run, node and namespace, the list of two statuses is the only addition.
  WorkflowNodeChange from = plain;
  from.from = std::vector<std::string>{"status-pending", "status-running"};
  out.push_back(statement_case("workflow_node_update", "from namespace",
                               workflow_node_update("run-0451", "node-fetch", kWorkflowNs, from)));
  // The flag is set beside the status list copied from the change above and brings no list of its
  // own. This case also drops the namespace, so it differs from "from namespace" in two ways.
  WorkflowNodeChange not_from = from;
  not_from.not_from = true;
  out.push_back(statement_case("workflow_node_update", "not from",
                               workflow_node_update("run-0451", "node-fetch", kWorkflowNoNs, not_from)));
  // Starts from an empty change instead of a copy, because its assignments differ. It takes over
  // the two statuses and adds only_without_fan_out, so a status guard, a column guard and the
  // namespace meet in one statement.
  WorkflowNodeChange fan_out;
  fan_out.set = {set_int32(n::fan_out_count, 1234), set_text(n::status, "status-running")};
  fan_out.from = from.from;
  fan_out.only_without_fan_out = true;
  out.push_back(statement_case("workflow_node_update", "fan-out start",
                               workflow_node_update("run-0451", "node-fetch", kWorkflowNs, fan_out)));
  // Uses its column guard with no status list, which shows that the guards can be set
  // independently of each other.
  WorkflowNodeChange link;
  link.set = {set_text(n::job_id, "job-0452")};
  link.only_without_job = true;
  out.push_back(statement_case("workflow_node_update", "job link",
                               workflow_node_update("run-0451", "node-fetch", kWorkflowNs, link)));
  out.push_back(statement_case("workflow_nodes_skip_pending_update", "namespace",
                               workflow_nodes_skip_pending_update("run-0451", {"node-fetch", "node-send"}, kWorkflowNs)));
  out.push_back(statement_case("workflow_nodes_skip_pending_update", "every",
                               workflow_nodes_skip_pending_update("run-0451", {"node-fetch", "node-send"}, kWorkflowNoNs)));
  out.push_back(statement_case("workflow_run_nodes_delete", "namespace",
                               workflow_run_nodes_delete("run-0451", kWorkflowNs)));
  out.push_back(statement_case("workflow_run_nodes_delete", "every",
                               workflow_run_nodes_delete("run-0451", kWorkflowNoNs)));
  out.push_back(statement_case("workflow_run_delete", "namespace", workflow_run_delete("run-0451", kWorkflowNs)));
  out.push_back(statement_case("workflow_run_delete", "every", workflow_run_delete("run-0451", kWorkflowNoNs)));
  out.push_back(statement_case("workflow_unused_definition_delete", "",
                               workflow_unused_definition_delete("def-0451")));
  return out;
}

TEST(WorkflowStatementsGoldenTest, ListingMatchesTheGoldenFile) {
  // The header is handed to golden_listing together with the cases, so rewording it changes the
  // listing and calls for regenerating the golden file as well.
  const std::string header =
      "# Every workflow statement, per dialect and variant: its SQL, its bind types in placeholder order and\n"
      "# whether it may be kept prepared. Regenerate with TARVON_UPDATE_GOLDEN=1.\n";
  // BindListing::Types records the types of the binds and not their values. Changing a bound
  // sample such as "run-0451" therefore leaves the listing alone, while changing the type or order
  // of binds shows up.
  expect_matches_golden_file(kWorkflowGoldenPath, golden_listing(header, listed_cases(), BindListing::Types));
}

TEST(WorkflowStatementsGoldenTest, EveryCaseKeepsTheRenderingInvariants) {
  // Takes workflow_cases() and not listed_cases(), so the bare select lists are not held to the
  // invariants of a statement. One vector is kept because it is walked twice, once for the names
  // and once for each case.
  const auto cases = workflow_cases();
  expect_unique_case_names(cases);
  for (const GoldenCase& c : cases) expect_rendering_invariants(c);
}

TEST(WorkflowStatementsGoldenTest, EveryStatementPreparesOnMigratedSqlite) {
  testing_support::SqliteTestDb db;
  // ASSERT stops the test here: without the migrated tables the prepares below would fail one
  // after another and hide the real cause.
  ASSERT_TRUE(db.migrate_into(kWorkflowMigrationsTable, list_workflow_migrations()));
  for (const GoldenCase& c : workflow_cases()) {
    const Rendered r = c.render(Dialect::Sqlite);
    // SQLite resolves table and column names while preparing, so no binds or rows are needed. It
    // does not compare bind types with columns; that part rests on the PostgreSQL test.
    auto stmt = db.conn().prepare(r.sql);
    // The streamed text is evaluated only when the expectation fails, so stmt.error() is not
    // reached for a statement that prepared. EXPECT lets the loop go on and report every broken
    // statement in one run.
    EXPECT_TRUE(stmt) << c.name << " [" << c.variant << "]: " << stmt.error().message() << "\n" << r.sql;
  }
}

using WorkflowStatementsPgTest = testing_support::PgSchemaFixture;

TEST_F(WorkflowStatementsPgTest, EveryStatementPreparesOnMigratedPostgres) {
  ASSERT_TRUE(db_->migrate_into(kWorkflowMigrationsTable, list_workflow_migrations()));
  int i = 0;
  for (const GoldenCase& c : workflow_cases()) {
    const Rendered r = c.render(Dialect::Postgres);
    // PostgreSQL keeps a named prepared statement for the whole session and rejects a second one
    // under the same name. The counter rises before use, giving tarvon_wf_1, tarvon_wf_2 and so
    // on. The whole Rendered is passed, not just its SQL, so its binds go along.
    auto prepared = prepare_on_postgres(conn(), "tarvon_wf_" + std::to_string(++i), r);
    EXPECT_TRUE(prepared) << c.name << " [" << c.variant << "]: " << prepared.error().message() << "\n" << r.sql;
  }
}

}  // namespace
}  // namespace tarvon::sql
