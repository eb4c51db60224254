// Migration 0036: on PostgreSQL the claim indexes break ties by the id's
// bytes.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// idx_jobs_ready and idx_jobs_task_ready ended with the job id, so a
// lookup by a list of ids could be planned on them: a full walk of a claim
// index testing the id of every entry, dead ones included. A vacuum or
// analyze that finds the queue drained records no live row over the
// table's pages, and the planner then prices any index walk at one page:
// for a batch of a few dozen ids that walk looked cheaper than as many
// seeks of the primary key, and each completion read the whole claim index
// (thousands of pages between two vacuums), so a worker at a few hundred
// jobs a second settled half its results until the next vacuum. Here both
// end with the id in the "C" collation: the claim orders by it the same way
// (jobs_dispatch_order), the order of its time-ordered ids and the bytewise
// order SQLite's rowid tie-break follows, while a comparison of ids in the
// column's own collation can no longer use either index, which leaves the
// primary key. SQLite breaks ties by rowid and is not changed.
Statements up_0036_jobs_claim_tiebreak(SqlDialect d) {
  if (d != SqlDialect::Postgres) return {};
  return {drop_index_statement("idx_jobs_ready"),
          fixed_statement("CREATE INDEX IF NOT EXISTS idx_jobs_ready ON jobs (queue, status, "
                          "COALESCE('+' || namespace, ''), blocked, priority DESC, scheduled_at, id COLLATE \"C\")"),
          drop_index_statement("idx_jobs_task_ready"),
          fixed_statement("CREATE INDEX IF NOT EXISTS idx_jobs_task_ready ON jobs (queue, status, "
                          "COALESCE('+' || namespace, ''), blocked, task_name, priority DESC, scheduled_at, "
                          "id COLLATE \"C\")")};
}

}  // namespace tarvon
