// Migration 0034: on PostgreSQL the claim indexes seek the claim's scope.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// PostgreSQL takes "namespace IS NULL" for no equality, so idx_jobs_ready
// and idx_jobs_task_ready held the namespace last, tested on each index
// entry: a claim of one scope walked every other scope's due jobs of the
// queue inside its range, and its cost grew with them. Here both lead,
// right after the queue and status, with the scope key
// COALESCE('+' || namespace, ''): never NULL, '' for the default scope and
// '+' and the name for a namespace (so the namespace '' is a scope of its
// own), which the claim compares as an equality (jobs_claim_scope_predicate
// writes the same expression). The claim then reads its own scope only, in
// dispatch order, without a sort, and the queue and status still lead for
// the reads that count a queue's pending jobs. Each index is replaced
// under its own name, so a job is still written to two claim indexes.
// SQLite takes both namespace tests for equalities and its claim indexes
// already hold the namespace among the equalities: nothing changes there.
Statements up_0034_jobs_claim_scope(SqlDialect d) {
  if (d != SqlDialect::Postgres) return {};
  return {drop_index_statement("idx_jobs_ready"),
          fixed_statement("CREATE INDEX IF NOT EXISTS idx_jobs_ready ON jobs (queue, status, "
                          "COALESCE('+' || namespace, ''), blocked, priority DESC, scheduled_at, id)"),
          drop_index_statement("idx_jobs_task_ready"),
          fixed_statement("CREATE INDEX IF NOT EXISTS idx_jobs_task_ready ON jobs (queue, status, "
                          "COALESCE('+' || namespace, ''), blocked, task_name, priority DESC, scheduled_at, id)")};
}

}  // namespace tarvon
