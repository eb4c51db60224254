// Ending live jobs as cancelled on Redis (redis_job_ends.h): one job under
// its guard, the expired ones a claim or a bulk cancel hands over, and the
// pending jobs waiting on a job that ended.
#include "core/storage/redis/jobs/redis_job_ends.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;

// Each id of `level`'s dependents sets, in one pipeline.
Result<std::vector<std::vector<std::string>>> dependents_of(RedisLease& conn, const RedisKeys& k,
                                                            const std::vector<std::string>& level) {
  // Replies come back in the order of the commands, so the list at position i belongs to level[i].
  std::vector<RedisCommand> cmds;
  cmds.reserve(level.size());
  for (const std::string& id : level) cmds.push_back({"SMEMBERS", k.job_dependents(id)});
  auto replies = conn.pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  std::vector<std::vector<std::string>> out;
  for (RedisReply& r : *replies) {
    // The pipeline as a whole can succeed while a single command in it was refused, so each reply
    // is checked too.
    if (auto refused = r.check(); !refused) return fail(redis_core_error(refused.error()));
    std::vector<std::string> ids = reply_members(r);
    // Sorted because a set has no order: this fixes the order in which cancel_dependents walks and
    // ends the jobs.
    std::sort(ids.begin(), ids.end());
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace

Result<std::optional<Job>> end_live_job(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                        std::optional<std::string> document, const CancelDecision& decide) {
  const RedisKeys& k = store.keys();
  // Each attempt reads, decides and moves afresh. A move refused by the guard leads to another
  // attempt, and the decision is taken again on the new text, never carried over from the old one.
  for (int attempt = 0; attempt < redis_ops::kMaxWatchAttempts; ++attempt) {
    redis_ops::back_off_before_watch(attempt);
    if (!document) {
      auto raw = read_document(conn, k.job(id));
      if (!raw) return fail(std::move(raw.error()));
      if (!*raw) return std::optional<Job>();
      document = std::move(**raw);
    }
    auto read = read_record<Job>(*document);
    if (!read) return fail(std::move(read.error()));
    // Taken before `decide` runs, because `decide` rewrites the status; the guard must name the
    // set the job was read in, not the one it is going to.
    const JobStatus previous = read->status;
    Job job = std::move(*read);
    if (!decide(job)) return std::optional<Job>();
    std::vector<RedisCommand> cmds = archive_commands(k, job, previous, write_job_fields(job));
    auto moved = guarded_move(store, conn, id, k.status_set(previous), document, cmds);
    if (!moved) return fail(std::move(moved.error()));
    if (*moved) {
      // The returned job is brought to the form decode_job_document gives an archived job, so both
      // ways of getting it agree.
      job.debounce_key.reset();
      job.has_deps = false;
      return std::optional<Job>(std::move(job));
    }
    // Dropping the text forces a fresh read on the next attempt. With the old text kept, the guard
    // would compare against the same outdated document again.
    document.reset();
  }
  return fail(CoreError::other("job " + id + " kept changing while it was being cancelled"));
}

Result<std::vector<Job>> end_expired_jobs(const RedisStorage& store, RedisLease& conn,
                                          const std::vector<std::string>& ids, const std::vector<std::string>& docs,
                                          int64_t now, std::string_view error) {
  const RedisKeys& k = store.keys();
  std::vector<Job> jobs;
  std::vector<GuardedMove> moves;
  // The shorter list sets the bound, so an id without a document at its position is not touched. A
  // document that does not decode fails the call before any move is sent.
  for (size_t i = 0; i < ids.size() && i < docs.size(); ++i) {
    auto job = read_record<Job>(docs[i]);
    if (!job) return fail(std::move(job.error()));
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(error);
    std::vector<RedisCommand> cmds = archive_commands(k, *job, JobStatus::Pending, write_job_fields(*job));
    moves.push_back({.id = ids[i],
                     .guard = k.status_set(JobStatus::Pending),
                     .read_document = docs[i],
                     .commands = std::move(cmds)});
    jobs.push_back(std::move(*job));
  }
  // The answers line up with `moves`, and so with `jobs`, by position; the filter below depends on
  // both lists being filled together.
  auto moved = guarded_moves(store, conn, moves);
  if (!moved) return fail(std::move(moved.error()));
  std::vector<Job> out;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!(*moved)[i]) continue;
    jobs[i].debounce_key.reset();
    out.push_back(std::move(jobs[i]));
  }
  // Only the jobs this call ended are passed on. Those refused by their guard are left out, as
  // their dependents may still have something to wait for.
  cancel_dependents_of_expired(store, conn, out, now);
  return out;
}

void cancel_dependents_of_expired(const RedisStorage& store, RedisLease& conn, const std::vector<Job>& expired,
                                  int64_t now) {
  if (expired.empty()) return;
  const RedisKeys& k = store.keys();
  // Most expired jobs have no dependents: one round trip finds those that do.
  std::vector<RedisCommand> probes;
  for (const Job& j : expired) probes.push_back({"EXISTS", k.job_dependents(j.id)});
  auto waited_on = conn.pipeline(probes);
  for (size_t i = 0; i < expired.size(); ++i) {
    // Only a clear 0 skips the job. If the pipeline failed or this reply is not an integer, the
    // cascade runs anyway, since a wrong skip would leave dependents pending without a log line.
    if (waited_on && (*waited_on)[i].type() == ReplyView::Type::Integer && (*waited_on)[i].integer() == 0) continue;
    auto cascaded =
        cancel_dependents(store, conn, expired[i].id, std::string(kDependencyCancelledReason), expired[i].ns, now);
    if (!cascaded) {
      log_warn(kRedisStoreLogTarget, "job " + expired[i].id + " expired before execution, but cancelling the jobs " +
                                         "waiting on it failed: " + cascaded.error().message());
    }
  }
}

Result<std::vector<Job>> cancel_dependents(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                           const std::string& reason, const OptNs& ns, int64_t now) {
  const RedisKeys& k = store.keys();
  std::vector<std::string> walk;
  // The starting id counts as seen, so a cycle back to it does not put it in the walk. With B and
  // C waiting on A, and D on both, the levels are {A}, {B, C}, {D}: the second sight of D is
  // refused by the insert.
  std::set<std::string> seen = {id};
  for (std::vector<std::string> level = {id}; !level.empty();) {
    auto found = dependents_of(conn, k, level);
    if (!found) return fail(std::move(found.error()));
    std::vector<std::string> next;
    for (const auto& ids : *found) {
      for (const std::string& d : ids) {
        if (seen.insert(d).second) next.push_back(d);
      }
    }
    walk.insert(walk.end(), next.begin(), next.end());
    level = std::move(next);
  }
  // The documents are read after the whole walk, in one batch, and docs[i] belongs to walk[i]. An
  // empty walk gives an empty list.
  auto docs = read_documents(conn, k.job_keys(walk));
  if (!docs) return fail(std::move(docs.error()));
  // The error names the job the cascade started from, not the direct parent: if C waits on B and B
  // on A, both carry A's id.
  const std::string error = reason + ": " + id;
  std::vector<Job> ended;
  for (size_t i = 0; i < walk.size(); ++i) {
    // No live document means archived or gone: there is nothing to end, though the walk has
    // already gone on through its dependents.
    if (!(*docs)[i]) continue;
    auto job = end_live_job(store, conn, walk[i], std::move((*docs)[i]), [&](Job& j) {
      // This test runs again on each new read inside end_live_job, so a job claimed since the
      // batch read is seen as no longer pending and is left alone.
      if (j.status != JobStatus::Pending || (ns && j.ns != ns)) return false;
      j.status = JobStatus::Cancelled;
      j.completed_at = now;
      j.error = error;
      return true;
    });
    if (!job) return fail(std::move(job.error()));
    if (*job) ended.push_back(std::move(**job));
  }
  return ended;
}

}  // namespace tarvon
