// Archiving finished jobs on Redis: the old live jobs moved into the
// archive. Each job moves in a guarded step of its own that checks the
// status set and the document it read, so a job another caller changed in
// between (requeued, retried) is left where it is.
#include <utility>

#include "core/base/clock.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {

Result<uint64_t> RedisStorage::archive_old_jobs(int64_t cutoff) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t archived = 0;
  for (const JobStatus status : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
    auto members = conn->command({"SMEMBERS", keys_.status_set(status)});
    if (!members) return fail(redis_core_error(members.error()));
    for (size_t i = 0; i < members->size(); ++i) {
      const std::string id(members->at(i).text());
      auto raw = read_document(*conn, keys_.job(id));
      if (!raw) return fail(std::move(raw.error()));
      if (!*raw) continue;
      auto job = read_record<Job>(**raw);
      if (!job) return fail(std::move(job.error()));
      if (!job->completed_at || *job->completed_at >= cutoff) continue;
      // A job the archive holds already only leaves the live keys: its
      // archived document stays as it is, and it is not counted.
      auto held = read_integer(*conn, {"EXISTS", keys_.archived(id)});
      if (!held) return fail(std::move(held.error()));
      auto moved = guarded_move(*this, *conn, id, keys_.status_set(status), *raw,
                                *held ? live_removal_commands(keys_, *job, status)
                                      : archive_commands(keys_, *job, status, **raw));
      if (!moved) return fail(std::move(moved.error()));
      if (*moved && !*held) ++archived;
    }
  }
  return archived;
}

}  // namespace tarvon
