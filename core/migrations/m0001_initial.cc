// "0001_initial": the first seventeen tables, the column upgrades that bring
// tables of older builds up to them, the first 26 indexes, the repair of the
// has_deps flag of pending jobs and the removal of the old job_payloads table.
#include <string>
#include <vector>

#include "core/migrations/job_migration_steps.h"
#include "core/migrations/job_migrations.h"

namespace tarvon {
namespace {

using namespace column_types;

// Only for integer defaults. A boolean column needs Literal::boolean, because PostgreSQL refuses
// an integer default there, and lit(false) would compile and quietly become 0.
Literal lit(int64_t v) { return Literal::integer(v); }
Literal lit_text(std::string_view v) { return Literal::text(v); }

// Columns 1..22 of jobs, shared with archived_jobs.
std::vector<ColumnDef> job_columns() {
  // A column added here changes both tables, but only where they are newly created: CREATE TABLE
  // IF NOT EXISTS leaves an existing table as it is. Times in milliseconds use kBig because they
  // don't fit the 32 bits of a PostgreSQL integer. The default timeout_ms of 300000 is five
  // minutes.
  return {
      key_column("id", kText),
      not_null("queue", kText, lit_text("default")),
      not_null("task_name", kText),
      not_null("payload", kBlob),
      not_null("status", kInt, lit(0)),
      not_null("priority", kInt, lit(0)),
      not_null("created_at", kBig),
      not_null("scheduled_at", kBig),
      nullable("started_at", kBig),
      nullable("completed_at", kBig),
      not_null("retry_count", kInt, lit(0)),
      not_null("max_retries", kInt, lit(3)),
      nullable("result", kBlob),
      nullable("error", kText),
      not_null("timeout_ms", kBig, lit(300000)),
      nullable("unique_key", kText),
      nullable("progress", kInt),
      nullable("metadata", kText),
      nullable("notes", kText),
      not_null("cancel_requested", kInt, lit(0)),
      nullable("expires_at", kBig),
      nullable("result_ttl_ms", kBig),
  };
}

TableDef jobs_table() {
  TableDef t{"jobs", job_columns(), {}};
  // Column 23, for jobs only; archived_jobs does not get it. Existing jobs tables receive the same
  // column through column_upgrades(), so the two definitions have to agree.
  t.columns.push_back(not_null("has_deps", kBool, Literal::boolean(false)));
  return t;
}

TableDef dead_letter_table() {
  // The dead letter has its own id and keeps the job's in original_job_id, which is not unique, so
  // one job can have several rows. The last four columns, and notes, appear again in
  // column_upgrades() for tables created without them.
  return {"dead_letter",
          {
              key_column("id", kText),
              not_null("original_job_id", kText),
              not_null("queue", kText),
              not_null("task_name", kText),
              not_null("payload", kBlob),
              nullable("error", kText),
              not_null("retry_count", kInt),
              not_null("failed_at", kBig),
              nullable("metadata", kText),
              nullable("notes", kText),
              not_null("priority", kInt, lit(0)),
              not_null("max_retries", kInt, lit(3)),
              not_null("timeout_ms", kBig, lit(300000)),
              nullable("result_ttl_ms", kBig),
          },
          {}};
}

TableDef rate_limits_table() {
  // Token counts and the refill rate are doubles, so a bucket can hold a fraction of a token.
  return {"rate_limits",
          {
              key_column("key", kText),
              not_null("tokens", kDouble),
              not_null("max_tokens", kDouble),
              not_null("refill_rate", kDouble),
              not_null("last_refill", kBig),
          },
          {}};
}

TableDef periodic_tasks_table() {
  // next_run is required while last_run may be NULL, so a task that has not run yet can be stored.
  // The timezone column is not here; column_upgrades() adds it on new databases too.
  return {"periodic_tasks",
          {
              key_column("name", kText),
              not_null("task_name", kText),
              not_null("cron_expr", kText),
              nullable("args", kBlob),
              nullable("kwargs", kBlob),
              not_null("queue", kText, lit_text("default")),
              not_null("enabled", kBool, Literal::boolean(true)),
              nullable("last_run", kBig),
              not_null("next_run", kBig),
          },
          {}};
}

TableDef job_errors_table() {
  // Each row has its own id, and nothing makes job_id and attempt unique together, so a job can
  // have many rows.
  return {"job_errors",
          {
              key_column("id", kText),
              not_null("job_id", kText),
              not_null("attempt", kInt),
              not_null("error", kText),
              not_null("failed_at", kBig),
          },
          {}};
}

TableDef job_dependencies_table() {
  // One row per edge: job_id is the job that waits, depends_on_job_id the one it waits for. A
  // definition here names no foreign key, so the database neither checks that the jobs exist nor
  // removes edges along with them.
  return {"job_dependencies",
          {key_column("id", kText), not_null("job_id", kText), not_null("depends_on_job_id", kText)},
          {}};
}

TableDef task_metrics_table() {
  // An insert that leaves out succeeded is stored as a success, and one without memory_bytes as 0
  // rather than as unknown.
  return {"task_metrics",
          {
              key_column("id", kText),
              not_null("task_name", kText),
              not_null("job_id", kText),
              not_null("wall_time_ns", kBig),
              not_null("memory_bytes", kBig, lit(0)),
              not_null("succeeded", kBool, Literal::boolean(true)),
              not_null("recorded_at", kBig),
          },
          {}};
}

TableDef replay_history_table() {
  // Results and errors may be NULL on both sides, so a row can pair a run that failed with one
  // that returned a value.
  return {"replay_history",
          {
              key_column("id", kText),
              not_null("original_job_id", kText),
              not_null("replay_job_id", kText),
              not_null("replayed_at", kBig),
              nullable("original_result", kBlob),
              nullable("replay_result", kBlob),
              nullable("original_error", kText),
              nullable("replay_error", kText),
          },
          {}};
}

TableDef task_logs_table() {
  // The time column is logged_at, although its index is called idx_task_logs_recorded.
  return {"task_logs",
          {
              key_column("id", kText),
              not_null("job_id", kText),
              not_null("task_name", kText),
              not_null("level", kText, lit_text("info")),
              not_null("message", kText),
              nullable("extra", kText),
              not_null("logged_at", kBig),
          },
          {}};
}

// Columns 10..14 of circuit_breakers, also added to older tables that lack them.
std::vector<ColumnDef> breaker_probe_columns() {
  // Each column has a default because a NOT NULL column can't be added to a table that holds rows
  // without one. column_upgrades() picks these by position, so a change in order or number has to
  // be carried over there.
  return {
      not_null("half_open_max_probes", kInt, lit(5)),
      not_null("half_open_success_rate", kDouble, Literal::real(0.8)),
      not_null("half_open_probe_count", kInt, lit(0)),
      not_null("half_open_success_count", kInt, lit(0)),
      not_null("half_open_failure_count", kInt, lit(0)),
  };
}

TableDef circuit_breakers_table() {
  TableDef t{"circuit_breakers",
             {
                 key_column("task_name", kText),
                 not_null("state", kInt, lit(0)),
                 not_null("failure_count", kInt, lit(0)),
                 nullable("last_failure_at", kBig),
                 nullable("opened_at", kBig),
                 nullable("half_open_at", kBig),
                 not_null("threshold", kInt, lit(5)),
                 not_null("window_ms", kBig, lit(60000)),
                 not_null("cooldown_ms", kBig, lit(300000)),
             },
             {}};
  // Appending the shared list keeps a new table and an upgraded one on the same types and
  // defaults.
  for (auto& c : breaker_probe_columns()) t.columns.push_back(c);
  return t;
}

TableDef workers_table() {
  // Only the four oldest columns. The other eight, from tags to pool_type, come from
  // column_upgrades() even on a new database.
  return {"workers",
          {
              key_column("worker_id", kText),
              not_null("last_heartbeat", kBig),
              not_null("queues", kText, lit_text("default")),
              not_null("status", kText, lit_text("active")),
          },
          {}};
}

TableDef queue_state_table() {
  // The queue name alone is the key here, so a queue has one paused state until 0020 rebuilds the
  // table.
  return {"queue_state",
          {
              key_column("queue_name", kText),
              not_null("paused", kBool, Literal::boolean(false)),
              nullable("paused_at", kBig),
          },
          {}};
}

// Shares the column list of jobs, but initial_indexes() puts no unique index on it, so several
// archived jobs may carry the same unique_key.
TableDef archived_jobs_table() { return {"archived_jobs", job_columns(), {}}; }

TableDef distributed_locks_table() {
  // With lock_name as the key there is at most one row, and so one owner, per lock.
  return {"distributed_locks",
          {
              key_column("lock_name", kText),
              not_null("owner_id", kText),
              not_null("acquired_at", kBig),
              not_null("expires_at", kBig),
          },
          {}};
}

TableDef execution_claims_table() {
  // The key on job_id lets a job have one claim at a time: a second plain insert for it fails
  // until the first row is gone.
  return {"execution_claims",
          {key_column("job_id", kText), not_null("worker_id", kText), not_null("claimed_at", kBig)},
          {}};
}

TableDef dashboard_settings_table() {
  return {"dashboard_settings",
          {key_column("key", kText), not_null("value", kText), not_null("updated_at", kBig)},
          {}};
}

TableDef topic_subscriptions_table() {
  // The key spans two columns, so neither is a key_column and both are named in the last field. A
  // subscription name may repeat under another topic. NULL in priority, max_retries or timeout_ms
  // records that no value was given, which a default such as 0 would hide.
  return {"topic_subscriptions",
          {
              not_null("topic", kText),
              not_null("subscription_name", kText),
              not_null("task_name", kText),
              not_null("queue", kText, lit_text("default")),
              not_null("active", kBool, Literal::boolean(true)),
              not_null("durable", kBool, Literal::boolean(true)),
              nullable("owner_worker_id", kText),
              not_null("created_at", kBig),
              nullable("priority", kInt),
              nullable("max_retries", kInt),
              nullable("timeout_ms", kBig),
          },
          {"topic", "subscription_name"}};
}

// One column to add to one table. The table name is only a view, which holds because the entries
// below use string literals.
struct ColumnUpgrade {
  std::string_view table;
  ColumnDef column;
};

// Lists columns for tables that may already exist, in the order their statements run. Entries that
// are NOT NULL need a default, since existing rows must get a value.
std::vector<ColumnUpgrade> column_upgrades() {
  auto probes = breaker_probe_columns();
  // On a new database 19 of the 36 already exist from the table definitions and 17 do not, such as
  // namespace and topic on jobs. Added columns go to the end of a table, so their order can differ
  // between a new database and an upgraded one, and queries should name their columns.
  return {
      {"jobs", not_null("cancel_requested", kInt, lit(0))},
      {"jobs", nullable("expires_at", kBig)},
      {"jobs", nullable("result_ttl_ms", kBig)},
      {"dead_letter", not_null("priority", kInt, lit(0))},
      {"dead_letter", not_null("max_retries", kInt, lit(3))},
      {"dead_letter", not_null("timeout_ms", kBig, lit(300000))},
      {"dead_letter", nullable("result_ttl_ms", kBig)},
      {"workers", nullable("tags", kText)},
      {"workers", nullable("resources", kText)},
      {"workers", nullable("resource_health", kText)},
      {"workers", not_null("threads", kInt, lit(0))},
      {"workers", nullable("started_at", kBig)},
      {"workers", nullable("hostname", kText)},
      {"workers", nullable("pid", kInt)},
      {"workers", nullable("pool_type", kText)},
      {"periodic_tasks", nullable("timezone", kText)},
      {"jobs", nullable("namespace", kText)},
      {"circuit_breakers", probes[0]},
      {"circuit_breakers", probes[1]},
      {"circuit_breakers", probes[2]},
      {"circuit_breakers", probes[3]},
      {"circuit_breakers", probes[4]},
      {"dead_letter", nullable("namespace", kText)},
      {"archived_jobs", nullable("namespace", kText)},
      {"jobs", nullable("notes", kText)},
      {"dead_letter", nullable("notes", kText)},
      {"archived_jobs", nullable("notes", kText)},
      {"jobs", not_null("has_deps", kBool, Literal::boolean(false))},
      {"dead_letter", not_null("dlq_retry_count", kInt, lit(0))},
      {"topic_subscriptions", nullable("priority", kInt)},
      {"topic_subscriptions", nullable("max_retries", kInt)},
      {"topic_subscriptions", nullable("timeout_ms", kBig)},
      {"jobs", nullable("topic", kText)},
      {"jobs", nullable("subscription_name", kText)},
      {"dead_letter", nullable("topic", kText)},
      {"dead_letter", nullable("subscription_name", kText)},
  };
}

std::vector<IndexDef> initial_indexes() {
  // Several entries use columns that exist only after column_upgrades(), such as namespace and
  // topic on jobs. The unique index on unique_key covers rows with status 0 or 1, so a key is free
  // again once its job leaves those states, and jobs without a key never collide. The conditions
  // are raw strings because they contain quoted names.
  return {
      {"idx_jobs_dequeue", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}}, false, ""},
      {"idx_jobs_status", "jobs", {{"status"}}, false, ""},
      {"idx_jobs_unique_key", "jobs", {{"unique_key"}}, true,
       R"("unique_key" IS NOT NULL AND "status" IN (0, 1))"},
      {"idx_job_errors_job_id", "job_errors", {{"job_id"}}, false, ""},
      {"idx_job_deps_job_id", "job_dependencies", {{"job_id"}}, false, ""},
      {"idx_job_deps_depends_on", "job_dependencies", {{"depends_on_job_id"}}, false, ""},
      {"idx_task_metrics_task_name", "task_metrics", {{"task_name"}}, false, ""},
      {"idx_task_metrics_recorded_at", "task_metrics", {{"recorded_at"}}, false, ""},
      {"idx_replay_original", "replay_history", {{"original_job_id"}}, false, ""},
      {"idx_task_logs_job_id", "task_logs", {{"job_id"}}, false, ""},
      {"idx_task_logs_recorded", "task_logs", {{"logged_at"}}, false, ""},
      {"idx_archived_jobs_completed", "archived_jobs", {{"completed_at"}}, false, ""},
      {"idx_archived_jobs_status", "archived_jobs", {{"status"}}, false, ""},
      {"idx_archived_jobs_queue_status", "archived_jobs", {{"queue"}, {"status"}}, false, ""},
      {"idx_distributed_locks_expires", "distributed_locks", {{"expires_at"}}, false, ""},
      {"idx_execution_claims_claimed", "execution_claims", {{"claimed_at"}}, false, ""},
      {"idx_dead_letter_failed_at", "dead_letter", {{"failed_at"}}, false, ""},
      {"idx_dead_letter_task", "dead_letter", {{"task_name"}}, false, ""},
      {"idx_jobs_task_status", "jobs", {{"task_name"}, {"status"}}, false, ""},
      {"idx_jobs_expires_at", "jobs", {{"expires_at"}}, false, R"("expires_at" IS NOT NULL)"},
      {"idx_jobs_namespace", "jobs", {{"namespace"}}, false, R"("namespace" IS NOT NULL)"},
      {"idx_archived_jobs_created_at", "archived_jobs", {{"created_at"}}, false, ""},
      {"idx_archived_jobs_namespace", "archived_jobs", {{"namespace"}}, false, ""},
      {"idx_topic_subs_owner", "topic_subscriptions", {{"owner_worker_id"}}, false,
       R"("owner_worker_id" IS NOT NULL)"},
      {"idx_jobs_subscription_status", "jobs", {{"topic"}, {"subscription_name"}, {"status"}}, false,
       R"("subscription_name" IS NOT NULL)"},
      {"idx_dead_letter_subscription", "dead_letter", {{"topic"}, {"subscription_name"}}, false,
       R"("subscription_name" IS NOT NULL)"},
  };
}

}  // namespace

void create_core_tables(SqlDialect dialect, std::vector<MigrationStatement>& out) {
  // No table refers to another, so the order is free for the database, but it sets the statement
  // positions the tests use: topic_subscriptions is number 16.
  const TableDef tables[] = {
      jobs_table(),          dead_letter_table(),       rate_limits_table(),      periodic_tasks_table(),
      job_errors_table(),    job_dependencies_table(),  task_metrics_table(),     replay_history_table(),
      task_logs_table(),     circuit_breakers_table(),  workers_table(),          queue_state_table(),
      archived_jobs_table(), distributed_locks_table(), execution_claims_table(), dashboard_settings_table(),
      topic_subscriptions_table(),
  };
  for (const auto& t : tables) out.push_back(table_statement(t, dialect));
}

void add_missing_columns(SqlDialect dialect, std::vector<MigrationStatement>& out) {
  // Emitted for columns that already exist as well. PostgreSQL skips those by IF NOT EXISTS; on
  // SQLite the statement fails on a duplicate, and its AddColumn kind tells it apart from other
  // failures.
  for (const auto& u : column_upgrades()) out.push_back(build_add_column(dialect, u.table, u.column));
}

// The text is the same for both databases; the dialect is taken only so that the three steps are
// called alike.
void create_initial_indexes(SqlDialect /*dialect*/, std::vector<MigrationStatement>& out) {
  for (const auto& i : initial_indexes()) out.push_back(index_statement(i));
}

// The quoted id belongs to the statement around it, so this works only where that statement's id
// is a job's. Repeated edges don't matter to IN, and job_id is NOT NULL, so the result is true or
// false and not NULL.
std::string has_deps_expression() { return R"("id" IN (SELECT "job_id" FROM "job_dependencies"))"; }

// Joins the steps in the order they depend on each other: tables, then added columns, then the
// indexes that use both, then the data repair.
Statements up_0001_initial(SqlDialect dialect) {
  std::vector<MigrationStatement> out;
  create_core_tables(dialect, out);
  add_missing_columns(dialect, out);
  create_initial_indexes(dialect, out);
  const std::string has_deps = has_deps_expression();
  // Limits the update to pending jobs whose flag is wrong, so correct rows are not rewritten and a
  // second run changes nothing. A job stored with FALSE that has an edge matches and becomes TRUE.
  // The raw string ends with an opening bracket, which the two closing ones after the expression
  // complete.
  const std::string condition = R"("status" = 0 AND ("has_deps" <> ()" + has_deps + "))";
  // Needs has_deps on jobs and the job_dependencies table, both in place by now. The same
  // expression serves as the new value and in the condition, so the two can't drift apart.
  out.push_back(render_update_statement(dialect, {"jobs", {{"has_deps", has_deps}}, condition}));
  // No step here creates this table, so on a new database the DROP TABLE IF EXISTS finds nothing
  // to do.
  out.push_back(drop_table_statement("job_payloads"));
  return out;
}

}  // namespace tarvon
