// Migration 0040: a job's metric records are found by the job.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// The purge of archived complete jobs deletes their metric records by job
// id, a batch of ids a statement, as it deletes their logs and errors; but
// task_metrics had no index on job_id, so each such delete read the whole
// table: the purge cost the metrics kept times its batches (on PostgreSQL,
// whose kept plan tests each row against the whole id list, over half a
// second a batch at 50,000 metrics). With the index a batch costs what it
// deletes.
Statements up_0040_task_metrics_job_id(SqlDialect) {
  return {index_statement({"idx_task_metrics_job_id", "task_metrics", {{"job_id"}}, false, ""})};
}

}  // namespace tarvon
