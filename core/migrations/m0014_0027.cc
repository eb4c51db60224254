// Migrations 0014 to 0031: dead-letter lineage and job metadata, claim epochs
// and settle deadlines, namespaced identities (unique keys, periodic tasks,
// paused queues), worker namespaces, the audit log, the indexes of
// per-namespace listings and row trims, the indexes that a wider one made
// redundant, and the archive's indexes in PostgreSQL's newest-first order.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {
namespace {

using namespace column_types;

MigrationStatement plain_index(std::string_view name, std::string_view table, std::vector<IndexColumn> columns,
                               std::string_view condition = "") {
  return index_statement({name, table, std::move(columns), false, condition});
}

// INSERT INTO `to` (columns) SELECT columns FROM `from`: one list serves both
// sides, so the insert and the select always name the same columns.
MigrationStatement copy_rows(std::string_view to, std::string_view from, std::vector<std::string_view> columns) {
  std::string list;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) list += ", ";
    list += quote_ident(columns[i]);
  }
  return {"INSERT INTO " + quote_ident(to) + " (" + list + ") SELECT " + list + " FROM " + quote_ident(from),
          StatementKind::Plain};
}

MigrationStatement rename_table(std::string_view from, std::string_view to) {
  return {"ALTER TABLE " + quote_ident(from) + " RENAME TO " + quote_ident(to), StatementKind::Plain};
}

// Replaces `table` by `interim` (new definition), copying `copied` columns;
// the identity index takes the place of the old primary key.
Statements rebuild_by_namespace(SqlDialect d, const TableDef& interim, std::string_view table,
                                std::vector<std::string_view> copied, std::string_view identity_index) {
  return {table_statement(interim, d), copy_rows(interim.name, table, std::move(copied)),
          drop_table_statement(table), rename_table(interim.name, table), fixed_statement(identity_index)};
}

}  // namespace

Statements up_0014_dead_letter_origin(SqlDialect d) {
  return {build_add_column(d, "dead_letter", nullable("origin_job_id", kText))};
}

Statements up_0015_dead_letter_job_metadata(SqlDialect d) {
  return {build_add_column(d, "dead_letter", nullable("job_metadata", kText))};
}

Statements up_0016_claim_epoch(SqlDialect d) {
  return {build_add_column(d, "execution_claims", nullable("epoch", kBig))};
}

Statements up_0017_unique_key_namespace(SqlDialect d) {
  return {build_add_column(d, "jobs", nullable("unique_key", kText)), drop_index_statement("idx_jobs_unique_key"),
          fixed_statement("CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
                          "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)")};
}

Statements up_0018_periodic_task_namespace(SqlDialect d) {
  TableDef interim{"periodic_tasks_ns",
                   {
                       not_null("name", kText),
                       not_null("task_name", kText),
                       not_null("cron_expr", kText),
                       nullable("args", kBlob),
                       nullable("kwargs", kBlob),
                       not_null("queue", kText, Literal::text("default")),
                       not_null("enabled", kBool, Literal::boolean(true)),
                       nullable("last_run", kBig),
                       not_null("next_run", kBig),
                       nullable("timezone", kText),
                       nullable("namespace", kText),
                   },
                   {}};
  return rebuild_by_namespace(
      d, interim, "periodic_tasks",
      {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone"},
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks ((namespace IS NULL), "
      "COALESCE(namespace, ''), name)");
}

Statements up_0019_claim_settle_deadline(SqlDialect d) {
  return {build_add_column(d, "execution_claims", nullable("settle_deadline_ms", kBig))};
}

Statements up_0020_queue_state_namespace(SqlDialect d) {
  TableDef interim{"queue_state_ns",
                   {
                       not_null("queue_name", kText),
                       not_null("paused", kBool, Literal::boolean(false)),
                       nullable("paused_at", kBig),
                       nullable("namespace", kText),
                   },
                   {}};
  return rebuild_by_namespace(d, interim, "queue_state", {"queue_name", "paused", "paused_at"},
                              "CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state ((namespace "
                              "IS NULL), COALESCE(namespace, ''), queue_name)");
}

Statements up_0021_worker_namespace(SqlDialect d) {
  return {build_add_column(d, "workers", nullable("namespace", kText))};
}

Statements up_0022_audit_log(SqlDialect d) {
  TableDef audit{"audit_log",
                 {
                     key_column("id", kText),
                     not_null("namespace", kText),
                     not_null("at_ms", kBig),
                     not_null("token_id", kText),
                     not_null("principal", kText),
                     not_null("operation", kText),
                     nullable("target_kind", kText),
                     nullable("target", kText),
                     not_null("outcome", kText),
                 },
                 {}};
  return {table_statement(audit, d), plain_index("idx_audit_log_ns_at", "audit_log", {{"namespace"}, {"at_ms"}}),
          plain_index("idx_audit_log_ns_token_at", "audit_log", {{"namespace"}, {"token_id"}, {"at_ms"}}),
          plain_index("idx_audit_log_ns_target", "audit_log", {{"namespace"}, {"target_kind"}, {"target"}})};
}

Statements up_0023_jobs_namespace_status(SqlDialect) {
  return {plain_index("idx_jobs_namespace_status", "jobs", {{"namespace"}, {"status"}})};
}

Statements up_0024_namespace_row_trim(SqlDialect) {
  return {plain_index("idx_archived_jobs_ns_completed", "archived_jobs", {{"namespace"}, {"completed_at"}, {"id"}}),
          plain_index("idx_dead_letter_ns_failed", "dead_letter", {{"namespace"}, {"failed_at"}, {"id"}})};
}

Statements up_0025_job_enqueued_by(SqlDialect d) {
  return {build_add_column(d, "jobs", nullable("enqueued_by", kText)),
          build_add_column(d, "archived_jobs", nullable("enqueued_by", kText)),
          build_add_column(d, "dead_letter", nullable("enqueued_by", kText))};
}

Statements up_0026_audit_principal_kind(SqlDialect d) {
  return {build_add_column(d, "audit_log", not_null("principal_kind", kText, Literal::text("token")))};
}

Statements up_0027_audit_access(SqlDialect d) {
  return {build_add_column(d, "audit_log", not_null("access", kText, Literal::text("write"))),
          plain_index("idx_audit_log_ns_access_at", "audit_log", {{"namespace"}, {"access"}, {"at_ms"}})};
}

// The claim's select read from one index in dispatch order, so a round
// reads the rows it takes and no sort of the pending set. SQLite takes the
// namespace test (= or IS NULL) as an equality and orders by the rowid that
// every index carries after its own columns. PostgreSQL orders by the id
// and does not take IS NULL as an equality for the order, so the namespace
// comes last there, tested on the index entry before the row is read.
Statements up_0028_jobs_due_order(SqlDialect d) {
  if (d == SqlDialect::Postgres) {
    return {plain_index("idx_jobs_due", "jobs",
                  {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}, {"id"}, {"namespace"}})};
  }
  return {plain_index("idx_jobs_due", "jobs", {{"queue"}, {"status"}, {"namespace"}, {"priority", true}, {"scheduled_at"}})};
}

// The debounce target's lookup: every pending job of the namespace under
// one debounce key. idx_jobs_debounce_key holds the same entries, but its
// condition names the pending status as a literal, and the statement binds
// it; SQLite then weighed it equal to idx_jobs_namespace_status, took that
// one, and walked every pending job of the namespace on each debounced
// enqueue. Here the status is a column, so the statement's three equalities
// fit this index alone on both databases; jobs without a debounce key add
// no entry.
Statements up_0029_jobs_debounce_pending(SqlDialect) {
  return {plain_index("idx_jobs_debounce_pending", "jobs", {{"namespace"}, {"debounce_key"}, {"status"}},
                R"("debounce_key" IS NOT NULL)")};
}

// Two indexes whose columns lead a wider index of the same table: every
// statement they served reads the wider one with the same equalities
// (idx_jobs_due starts with queue and status like idx_jobs_dequeue on both
// databases; idx_archived_jobs_ns_completed starts with the namespace), and
// each of them was one more B-tree written by every claim and completion
// (idx_jobs_dequeue holds the status, so a claim moved its entry) and read
// by none that the wider one does not serve as well.
Statements up_0030_drop_prefix_indexes(SqlDialect) {
  return {drop_index_statement("idx_jobs_dequeue"), drop_index_statement("idx_archived_jobs_namespace")};
}

// The archive listed newest first puts a job without a completion time
// last (completed_at DESC NULLS LAST), and the row-cap trim, oldest first,
// takes it first: both orders of one index on both databases. SQLite's
// ascending indexes already give them (nulls sort lowest there).
// PostgreSQL's ascending index walked backward gives DESC NULLS FIRST, so
// it sorted the whole archive, or the namespace's share of it, for every
// page; its indexes are built again in the listing's order, which walked
// backward is the trim's.
Statements up_0031_archive_newest_first(SqlDialect d) {
  if (d != SqlDialect::Postgres) return {};
  return {drop_index_statement("idx_archived_jobs_completed"),
          plain_index("idx_archived_jobs_completed", "archived_jobs", {{"completed_at", true, true}, {"id", true}}),
          drop_index_statement("idx_archived_jobs_ns_completed"),
          plain_index("idx_archived_jobs_ns_completed", "archived_jobs",
                      {{"namespace"}, {"completed_at", true, true}, {"id", true}})};
}

}  // namespace tarvon
