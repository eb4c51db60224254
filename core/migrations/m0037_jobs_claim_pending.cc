// Migration 0037: on PostgreSQL the claim indexes hold pending jobs only.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// idx_jobs_ready and idx_jobs_task_ready held every job under its status,
// so a claim took an entry of each index for every job (and again for a
// running job whose row moved), and from the statistics a vacuum leaves on
// a queue found drained (a few rows over many pages) the planner priced a
// status index with a sort of its few rows no dearer than the claim index
// in order: a claim then read every pending entry of the queue, dead ones
// included. Here both hold the pending jobs alone ("WHERE status = 0", as
// the claims write it: jobs_claim_pending_predicate), keyed as before
// without the status: a claim or a settle adds no entry to them, and a
// vacuum counts in them the pending jobs only, so that they look to the
// planner no bigger than what waits. A lookup by id tests "status + 0",
// from which the condition is never proved, so it cannot walk them. SQLite's
// claim indexes are not changed.
Statements up_0037_jobs_claim_pending(SqlDialect d) {
  if (d != SqlDialect::Postgres) return {};
  return {drop_index_statement("idx_jobs_ready"),
          fixed_statement("CREATE INDEX IF NOT EXISTS idx_jobs_ready ON jobs (queue, COALESCE('+' || namespace, ''), "
                          "blocked, priority DESC, scheduled_at, id COLLATE \"C\") WHERE status = 0"),
          drop_index_statement("idx_jobs_task_ready"),
          fixed_statement("CREATE INDEX IF NOT EXISTS idx_jobs_task_ready ON jobs (queue, COALESCE('+' || namespace, ''), "
                          "blocked, task_name, priority DESC, scheduled_at, id COLLATE \"C\") WHERE status = 0")};
}

}  // namespace tarvon
