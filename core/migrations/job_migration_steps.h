// The up steps of the job store's migrations, one function per migration.
// list_migrations() (job_migrations.cc) pairs each with its name.
#pragma once

#include <vector>

#include "core/migrations/sql_dialect.h"
#include "core/migrations/statement.h"

namespace tarvon {

using Statements = std::vector<MigrationStatement>;

// Returns 81 statements in both dialects; the steps after it alter or index the tables it creates,
// so it has to run first.
Statements up_0001_initial(SqlDialect d);
Statements up_0002_scaling_indexes(SqlDialect d);
Statements up_0003_retention_indexes(SqlDialect d);
// Empty for SQLite, eight statements for PostgreSQL; a caller must accept an empty list.
Statements up_0004_postgres_tuning(SqlDialect d);
Statements up_0005_topic_messages(SqlDialect d);
Statements up_0006_topics(SqlDialect d);
Statements up_0007_topic_deliveries(SqlDialect d);
Statements up_0008_observability_namespace(SqlDialect d);
Statements up_0009_worker_sdk(SqlDialect d);
Statements up_0010_debounce(SqlDialect d);
// Marks existing dead letters as shed by the prefix of their error text. The underscore in
// rate_limit is escaped because a bare one matches any character in LIKE.
Statements up_0011_dlq_shed(SqlDialect d);
Statements up_0012_worker_registry_fingerprint(SqlDialect d);
Statements up_0013_job_steps(SqlDialect d);
Statements up_0014_dead_letter_origin(SqlDialect d);
Statements up_0015_dead_letter_job_metadata(SqlDialect d);
Statements up_0016_claim_epoch(SqlDialect d);
// Drops idx_jobs_unique_key before creating it again under the same name; with the old index still
// there, IF NOT EXISTS would keep its old columns.
Statements up_0017_unique_key_namespace(SqlDialect d);
Statements up_0018_periodic_task_namespace(SqlDialect d);
Statements up_0019_claim_settle_deadline(SqlDialect d);
// Copies the rows into queue_state_ns and then renames that table to queue_state, so the copy has
// to come before the rename.
Statements up_0020_queue_state_namespace(SqlDialect d);
Statements up_0021_worker_namespace(SqlDialect d);
Statements up_0022_audit_log(SqlDialect d);
Statements up_0023_jobs_namespace_status(SqlDialect d);
Statements up_0024_namespace_row_trim(SqlDialect d);
Statements up_0025_job_enqueued_by(SqlDialect d);
Statements up_0026_audit_principal_kind(SqlDialect d);
// The access column defaults to 'write', which is also what rows written before this step then
// hold.
Statements up_0027_audit_access(SqlDialect d);
Statements up_0028_jobs_due_order(SqlDialect d);
Statements up_0029_jobs_debounce_pending(SqlDialect d);
Statements up_0030_drop_prefix_indexes(SqlDialect d);
Statements up_0031_archive_newest_first(SqlDialect d);
Statements up_0032_jobs_blocked(SqlDialect d);
Statements up_0033_jobs_task_ready(SqlDialect d);
Statements up_0034_jobs_claim_scope(SqlDialect d);
Statements up_0035_worker_identity(SqlDialect d);
Statements up_0036_jobs_claim_tiebreak(SqlDialect d);
Statements up_0037_jobs_claim_pending(SqlDialect d);
Statements up_0038_worker_process_identity(SqlDialect d);
Statements up_0039_worker_run_token(SqlDialect d);
Statements up_0040_task_metrics_job_id(SqlDialect d);
// The reverse of 0004: ten statements for SQLite, none for PostgreSQL.
Statements up_0041_jobs_status_running_first(SqlDialect d);

}  // namespace tarvon
