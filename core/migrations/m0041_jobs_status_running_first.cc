// Migration 0041: on SQLite the indexes that hold a job's status put the
// running jobs before the pending ones.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

// A claim makes a pending job running, which moves its entry in each index
// that holds the status (idx_jobs_status, idx_jobs_task_status,
// idx_jobs_namespace_status and the claim indexes idx_jobs_ready and
// idx_jobs_task_ready). With the status ascending the entry left the front
// of the pending range (the first job in dispatch order) for the end of the
// running range, which lies past every pending job: two leaf pages written
// per index and claim, each a frame of the write-ahead log, copied back by
// the checkpoint. Descending, the running range comes first and ends where
// the pending range begins, and the job the claim takes is the last one
// there in the same order (the same scope and task, dispatched after the
// jobs running before it): the entry moves within the page it was on, one
// page per index, a third fewer pages for a claim of one job. Every lookup
// of these indexes fixes the status by an equality, so no plan changes.
// PostgreSQL writes a new entry in every index for a changed row whatever
// its order, and its claim indexes hold pending jobs alone (0037): its
// indexes are not changed.
Statements up_0041_jobs_status_running_first(SqlDialect d) {
  if (d != SqlDialect::Sqlite) return {};
  const IndexColumn status{"status", true};
  return {drop_index_statement("idx_jobs_status"),
          index_statement({"idx_jobs_status", "jobs", {status}, false, ""}),
          drop_index_statement("idx_jobs_task_status"),
          index_statement({"idx_jobs_task_status", "jobs", {{"task_name"}, status}, false, ""}),
          drop_index_statement("idx_jobs_namespace_status"),
          index_statement({"idx_jobs_namespace_status", "jobs", {{"namespace"}, status}, false, ""}),
          drop_index_statement("idx_jobs_ready"),
          index_statement({"idx_jobs_ready",
                           "jobs",
                           {{"queue"}, status, {"namespace"}, {"blocked"}, {"priority", true}, {"scheduled_at"}},
                           false,
                           ""}),
          drop_index_statement("idx_jobs_task_ready"),
          index_statement({"idx_jobs_task_ready",
                           "jobs",
                           {{"queue"}, status, {"namespace"}, {"blocked"}, {"task_name"}, {"priority", true},
                            {"scheduled_at"}},
                           false,
                           ""})};
}

}  // namespace tarvon
