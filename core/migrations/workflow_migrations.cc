/*
 * Describes the workflow schema as an ordered list of named migrations, each a function that takes
 * the dialect and returns the statements to run. The first creates the three tables, and the later
 * ones alter or index them, so they work only in list order. Order matters within a migration as
 * well: a table or column comes before the index or update that names it. Nothing is executed
 * here.
 */
#include "core/migrations/workflow_migrations.h"

namespace tarvon {
namespace {

using namespace column_types;

TableDef definitions_table() {
  return {"workflow_definitions",
          {
              key_column("id", kText),
              not_null("name", kText),
              not_null("version", kInt, Literal::integer(1)),
              not_null("dag_data", kBlob),
              not_null("step_metadata", kText),
              not_null("created_at", kBig),
          },
          {}};
}

// Columns 1-10; namespace and the trace columns come with later migrations.
TableDef runs_table() {
  // definition_id and parent_run_id are plain text without foreign keys, so the database accepts a
  // run whose definition or parent is not there.
  return {"workflow_runs",
          {
              key_column("id", kText),
              not_null("definition_id", kText),
              nullable("params", kText),
              not_null("state", kText, Literal::text("pending")),
              nullable("started_at", kBig),
              nullable("completed_at", kBig),
              nullable("error", kText),
              nullable("parent_run_id", kText),
              nullable("parent_node_name", kText),
              not_null("created_at", kBig),
          },
          {}};
}

// fan_in_data stays in the first form (tables of older builds carry it) and
// the fourth migration drops it.
TableDef nodes_table() {
  // That a node name occurs once in a run is not part of the table; the unique index
  // idx_wf_node_run_name from up_0001 enforces it.
  return {"workflow_nodes",
          {
              key_column("id", kText),
              not_null("run_id", kText),
              not_null("node_name", kText),
              nullable("job_id", kText),
              not_null("status", kText, Literal::text("pending")),
              nullable("result_hash", kText),
              nullable("fan_out_count", kInt),
              nullable("fan_in_data", kText),
              nullable("started_at", kBig),
              nullable("completed_at", kBig),
              nullable("error", kText),
          },
          {}};
}

// The condition stays empty, so these indexes cover all rows of their tables.
IndexDef wf_index(std::string_view name, std::string_view table, std::vector<IndexColumn> columns, bool unique = false) {
  return IndexDef{name, table, std::move(columns), unique, {}};
}

std::vector<MigrationStatement> up_0001(SqlDialect d) {
  std::vector<MigrationStatement> out;
  out.push_back(table_statement(definitions_table(), d));
  out.push_back(table_statement(runs_table(), d));
  out.push_back(table_statement(nodes_table(), d));
  // IF NOT EXISTS excuses an index of the same name, not duplicate rows. If a table already
  // present holds two rows with one name and version, this statement fails and the migration with
  // it.
  out.push_back(index_statement(wf_index("idx_wf_def_name_version", "workflow_definitions", {{"name"}, {"version"}}, true)));
  out.push_back(index_statement(wf_index("idx_wf_node_run_name", "workflow_nodes", {{"run_id"}, {"node_name"}}, true)));
  out.push_back(index_statement(wf_index("idx_wf_def_name", "workflow_definitions", {{"name"}})));
  out.push_back(index_statement(wf_index("idx_wf_run_def", "workflow_runs", {{"definition_id"}})));
  out.push_back(index_statement(wf_index("idx_wf_run_state", "workflow_runs", {{"state"}})));
  out.push_back(index_statement(wf_index("idx_wf_node_run", "workflow_nodes", {{"run_id"}})));
  out.push_back(index_statement(wf_index("idx_wf_node_status", "workflow_nodes", {{"run_id"}, {"status"}})));
  // The compensation columns are added here and not written in nodes_table, because CREATE TABLE
  // IF NOT EXISTS leaves a table that is already present as it stands, and that table would then
  // lack them.
  out.push_back(build_add_column(d, "workflow_nodes", nullable("compensation_job_id", kText)));
  out.push_back(build_add_column(d, "workflow_nodes", nullable("compensation_started_at", kBig)));
  out.push_back(build_add_column(d, "workflow_nodes", nullable("compensation_completed_at", kBig)));
  out.push_back(build_add_column(d, "workflow_nodes", nullable("compensation_error", kText)));
  return out;
}

std::vector<MigrationStatement> up_0002(SqlDialect) {
  return {index_statement(wf_index("idx_workflow_runs_created_at", "workflow_runs", {{"created_at"}}))};
}

std::vector<MigrationStatement> up_0003(SqlDialect d) {
  // The column must come first, since the index names it. Runs already stored get NULL as their
  // namespace.
  return {
      build_add_column(d, "workflow_runs", nullable("namespace", kText)),
      index_statement(
          wf_index("idx_workflow_runs_namespace_created_at", "workflow_runs", {{"namespace"}, {"created_at"}})),
  };
}

// The column's values go with it. No index in this list names fan_in_data, which matters because
// SQLite refuses to drop an indexed column.
std::vector<MigrationStatement> up_0004(SqlDialect d) { return {build_drop_column(d, "workflow_nodes", "fan_in_data")}; }

std::vector<MigrationStatement> up_0005(SqlDialect d) {
  return {
      build_add_column(d, "workflow_runs", nullable("traceparent", kText)),
      build_add_column(d, "workflow_runs", nullable("tracestate", kText)),
  };
}

// A run's counts of open and failed nodes, counted over its nodes as they
// stand (the terminal statuses written out as in the store's statements).
std::string run_count_backfill() {
  // The text is left without its closing parenthesis so that a status test can be appended.
  // Columns carry their table's name because both tables have an id, and a bare "id" would mean
  // the node's.
  const std::string nodes_of_run = "SELECT COUNT(*) FROM \"workflow_nodes\" WHERE \"workflow_nodes\".\"run_id\" = \"workflow_runs\".\"id\"";
  // A run with nodes pending, failed and failed gets open_nodes 1, failed_nodes 2 and node_seq 3,
  // and a run without nodes gets 0 in each. The final condition skips runs that already have a
  // count, so a repeat does not overwrite them.
  return "UPDATE \"workflow_runs\" SET \"open_nodes\" = (" + nodes_of_run +
         " AND \"workflow_nodes\".\"status\" NOT IN ('completed', 'failed', 'skipped', 'cache_hit', 'compensated', "
         "'compensation_failed')), \"failed_nodes\" = (" + nodes_of_run +
         " AND \"workflow_nodes\".\"status\" = 'failed'), \"node_seq\" = (" + nodes_of_run +
         ") WHERE \"open_nodes\" IS NULL";
}

// The counts a node report reads instead of the whole run, and the number
// that orders a run's nodes as they were inserted. Runs written before are
// counted here; nodes written before keep no number (listed first, by id).
std::vector<MigrationStatement> up_0006(SqlDialect d) {
  // The three run columns have no default, because NULL in open_nodes is how the update at the end
  // recognises a run not yet counted.
  return {
      build_add_column(d, "workflow_runs", nullable("open_nodes", kBig)),
      build_add_column(d, "workflow_runs", nullable("failed_nodes", kBig)),
      build_add_column(d, "workflow_runs", nullable("node_seq", kBig)),
      build_add_column(d, "workflow_nodes", nullable("position", kBig)),
      MigrationStatement{run_count_backfill(), StatementKind::Plain},
  };
}

}  // namespace

// These names are what gets recorded as applied. A renamed entry would count as new and run again,
// and a new migration belongs at the end.
std::vector<Migration> list_workflow_migrations() {
  return {
      {"0001_workflow_initial", up_0001},
      {"0002_workflow_indexes", up_0002},
      {"0003_workflow_run_namespace", up_0003},
      {"0004_workflow_drop_fan_in_data", up_0004},
      {"0005_workflow_run_trace_context", up_0005},
      {"0006_workflow_run_counts", up_0006},
  };
}

}  // namespace tarvon
