// Migration 0033: the claim reaches each task's runnable jobs on its own.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// While a gate holds a task out of claims, its pending jobs still stand in
// idx_jobs_ready between the runnable ones, and a claim that leaves the
// task out would step over every one of them. idx_jobs_task_ready puts the
// task among the equalities, right after the ones a claim always tests
// (queue, status, blocked mark; on SQLite the namespace too): a claim finds
// the distinct tasks of a queue with one seek per task, skips a held task's
// whole range with one more, and reads each task that may run in dispatch
// order, so its cost grows with the number of tasks and not with the held
// task's backlog. The rest follows idx_jobs_ready on each database: SQLite
// tests the namespace as an equality and ties on the rowid every index
// carries; PostgreSQL ties on the id and tests the namespace last, on the
// index entry (its planner takes "namespace IS NULL" for no equality, so a
// namespace among the leading columns would cost the read its order).
Statements up_0033_jobs_task_ready(SqlDialect d) {
  std::vector<IndexColumn> columns =
      d == SqlDialect::Postgres
          ? std::vector<IndexColumn>{{"queue"}, {"status"},       {"blocked"}, {"task_name"}, {"priority", true},
                                     {"scheduled_at"}, {"id"}, {"namespace"}}
          : std::vector<IndexColumn>{{"queue"},     {"status"},         {"namespace"},   {"blocked"},
                                     {"task_name"}, {"priority", true}, {"scheduled_at"}};
  return {index_statement({"idx_jobs_task_ready", "jobs", std::move(columns), false, ""})};
}

}  // namespace tarvon
