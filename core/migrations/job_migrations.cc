/*
 * Fixes the order of the job store's migrations by pairing each recorded name with the function
 * that builds its SQL. Making the list runs none of those functions; the statements are built when
 * a caller calls up() with a dialect, and nothing here touches a database.
 */
#include "core/migrations/job_migrations.h"

#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// The names are what the bookkeeping table stores, so after a rename a database still holds the
// old name, which this list no longer contains. A new migration goes at the end, and it also needs
// a row in kExpected and new golden text, or the tests in job_migrations_test.cc fail.
std::vector<Migration> list_migrations() {
  // The four-digit prefix makes text order equal to numeric order: "0009" sorts before "0010",
  // while "9" would sort after "10". Later entries build on earlier ones; 0017, for example, drops
  // the idx_jobs_unique_key index that 0001 creates.
  return {
      {"0001_initial", up_0001_initial},
      {"0002_scaling_indexes", up_0002_scaling_indexes},
      {"0003_retention_indexes", up_0003_retention_indexes},
      {"0004_postgres_tuning", up_0004_postgres_tuning},
      {"0005_topic_messages", up_0005_topic_messages},
      {"0006_topics", up_0006_topics},
      {"0007_topic_deliveries", up_0007_topic_deliveries},
      {"0008_observability_namespace", up_0008_observability_namespace},
      {"0009_worker_sdk", up_0009_worker_sdk},
      {"0010_debounce", up_0010_debounce},
      {"0011_dlq_shed", up_0011_dlq_shed},
      {"0012_worker_registry_fingerprint", up_0012_worker_registry_fingerprint},
      {"0013_job_steps", up_0013_job_steps},
      {"0014_dead_letter_origin", up_0014_dead_letter_origin},
      {"0015_dead_letter_job_metadata", up_0015_dead_letter_job_metadata},
      {"0016_claim_epoch", up_0016_claim_epoch},
      {"0017_unique_key_namespace", up_0017_unique_key_namespace},
      {"0018_periodic_task_namespace", up_0018_periodic_task_namespace},
      {"0019_claim_settle_deadline", up_0019_claim_settle_deadline},
      {"0020_queue_state_namespace", up_0020_queue_state_namespace},
      {"0021_worker_namespace", up_0021_worker_namespace},
      {"0022_audit_log", up_0022_audit_log},
      {"0023_jobs_namespace_status", up_0023_jobs_namespace_status},
      {"0024_namespace_row_trim", up_0024_namespace_row_trim},
      {"0025_job_enqueued_by", up_0025_job_enqueued_by},
      {"0026_audit_principal_kind", up_0026_audit_principal_kind},
      {"0027_audit_access", up_0027_audit_access},
      {"0028_jobs_due_order", up_0028_jobs_due_order},
      {"0029_jobs_debounce_pending", up_0029_jobs_debounce_pending},
      {"0030_drop_prefix_indexes", up_0030_drop_prefix_indexes},
      {"0031_archive_newest_first", up_0031_archive_newest_first},
      {"0032_jobs_blocked", up_0032_jobs_blocked},
      {"0033_jobs_task_ready", up_0033_jobs_task_ready},
      {"0034_jobs_claim_scope", up_0034_jobs_claim_scope},
      {"0035_worker_identity", up_0035_worker_identity},
      {"0036_jobs_claim_tiebreak", up_0036_jobs_claim_tiebreak},
      {"0037_jobs_claim_pending", up_0037_jobs_claim_pending},
      {"0038_worker_process_identity", up_0038_worker_process_identity},
      {"0039_worker_run_token", up_0039_worker_run_token},
      {"0040_task_metrics_job_id", up_0040_task_metrics_job_id},
      {"0041_jobs_status_running_first", up_0041_jobs_status_running_first},
  };
}

}  // namespace tarvon
