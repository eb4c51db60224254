// Archiving finished jobs on Redis: the old live jobs moved into the
// archive. Each status set is walked with SSCAN, about 500 members a page
// (never the whole set in one reply); a page's documents are read with one
// MGET and their archive keys probed in one pipeline, and the page's old
// jobs move in one guarded_moves.lua script (a few when their documents
// pass a script's bound of arguments), each move under a guard of its own
// that checks the status set and the document it read, so a job another
// caller changed in between (requeued, retried) is left where it is.
#include <utility>

#include "core/base/clock.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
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
    const std::string set = keys_.status_set(status);
    auto walked = scan_pages(*conn, {"SSCAN", set, "", "COUNT", std::to_string(kRedisReadChunk)},
                             [&](std::vector<std::string> ids) -> Result<void> {
      if (ids.empty()) return {};
      auto docs = read_documents(*conn, keys_.job_keys(ids));
      if (!docs) return fail(std::move(docs.error()));
      std::vector<Job> old;
      std::vector<std::string> read;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!(*docs)[i]) continue;
        auto job = read_record<Job>(*(*docs)[i]);
        if (!job) return fail(std::move(job.error()));
        if (!job->completed_at || *job->completed_at >= cutoff) continue;
        old.push_back(std::move(*job));
        read.push_back(std::move(*(*docs)[i]));
      }
      if (old.empty()) return {};
      // A job the archive holds already only leaves the live keys: its
      // archived document stays as it is, and it is not counted.
      std::vector<RedisCommand> probes;
      probes.reserve(old.size());
      for (const Job& j : old) probes.push_back({"EXISTS", keys_.archived(j.id)});
      auto held = conn->pipeline(probes);
      if (!held) return fail(redis_core_error(held.error()));
      std::vector<GuardedMove> moves;
      std::vector<bool> counts;
      size_t bytes = 0;
      const auto send = [&]() -> Result<void> {
        auto moved = guarded_moves(*this, *conn, moves);
        if (!moved) return fail(std::move(moved.error()));
        for (size_t m = 0; m < moved->size(); ++m) {
          if ((*moved)[m] && counts[m]) ++archived;
        }
        moves.clear();
        counts.clear();
        bytes = 0;
        return {};
      };
      for (size_t i = 0; i < old.size(); ++i) {
        auto n = (*held)[i].as_int();
        if (!n) return fail(redis_core_error(n.error()));
        const bool in_archive = *n != 0;
        const size_t size = 2 * read[i].size() + 1024;
        if (!moves.empty() && (moves.size() == kCancelStepJobs || bytes + size > kCancelStepBytes)) {
          if (auto sent = send(); !sent) return sent;
        }
        moves.push_back({.id = old[i].id,
                         .guard = set,
                         .read_document = read[i],
                         .commands = in_archive ? live_removal_commands(keys_, old[i], status)
                                                : archive_commands(keys_, old[i], status, read[i])});
        counts.push_back(!in_archive);
        bytes += size;
      }
      return send();
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  return archived;
}

}  // namespace tarvon
