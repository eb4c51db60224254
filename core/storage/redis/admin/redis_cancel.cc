// Cancellation, the cooperative cancel flag, progress and dependency reads
// of one job on Redis.
//
// The writes that change a live document in place (the cancel flag, the
// progress) patch that one member of the stored text in a script, so that a
// concurrent write of another member (a retry putting the job back to
// pending) is never undone by a whole document read before it. The ends
// (cancel_job, mark_job_cancelled, the cascade) are guarded moves
// (jobs/redis_job_ends.h). A failure after the job itself is archived (the
// cascade of its dependents) is logged, not returned: the job is cancelled.
// A list cancellation reads its whole plan first and then ends its jobs in
// scripts of at most kCancelStepJobs jobs each, all or none of a script's.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/cancel_plan.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;

CoreError unpatchable_document(const std::string& id) {
  return CoreError::json("the stored document of job " + id + " has no member to patch");
}

bool cancel_in_scope(const Job& j, const OptNs& ns) { return !ns || j.ns == ns; }

// The live job, none when missing or outside `ns`.
Result<std::optional<Job>> live_job_in(RedisLease& conn, const RedisKeys& k, const std::string& id, const OptNs& ns) {
  auto job = load_job(conn, k, id);
  if (!job || !*job) return job;
  if (!cancel_in_scope(**job, ns)) return std::optional<Job>();
  return job;
}

void log_cascade_failure(const std::string& id, const CoreError& e) {
  log_warn(kRedisStoreLogTarget,
           "job " + id + " is cancelled, but cancelling the jobs waiting on it failed: " + e.message());
}

// What a list cancellation reads before it writes: the edges reached from
// the listed jobs (whatever the status of the jobs on the way), and the
// documents of the reached jobs it may end (pending, of `ns` when given).
struct CancelRead {
  CancelEdges edges;
  std::unordered_map<std::string, std::string> pending_docs;
  std::unordered_set<std::string> pending;
};

// Walked breadth first, a whole frontier per pipeline, so that a list
// holding every job of a chain (a workflow run's) costs one round trip for
// its edges, not one per link.
Result<CancelRead> read_cancellation(RedisLease& conn, const RedisKeys& k, const std::vector<std::string>& roots,
                                     const OptNs& ns) {
  CancelRead out;
  std::unordered_set<std::string> seen(roots.begin(), roots.end());
  std::vector<std::string> reached = roots;
  for (std::vector<std::string> frontier = roots; !frontier.empty();) {
    std::vector<RedisCommand> cmds;
    cmds.reserve(frontier.size());
    for (const std::string& id : frontier) cmds.push_back({"SMEMBERS", k.job_dependents(id)});
    auto replies = conn.pipeline(cmds);
    if (!replies) return fail(redis_core_error(replies.error()));
    std::vector<std::string> next;
    for (size_t i = 0; i < frontier.size(); ++i) {
      RedisReply& r = (*replies)[i];
      if (auto refused = r.check(); !refused) return fail(redis_core_error(refused.error()));
      std::vector<std::string> dependents = reply_members(r);
      if (dependents.empty()) continue;
      std::sort(dependents.begin(), dependents.end());
      for (const std::string& d : dependents) {
        if (seen.insert(d).second) next.push_back(d);
      }
      out.edges.emplace(frontier[i], std::move(dependents));
    }
    reached.insert(reached.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  auto docs = read_documents(conn, k.job_keys(reached));
  if (!docs) return fail(std::move(docs.error()));
  for (size_t i = 0; i < reached.size(); ++i) {
    if (!(*docs)[i]) continue;
    auto job = read_record<Job>(*(*docs)[i]);
    if (!job) return fail(std::move(job.error()));
    if (job->status != JobStatus::Pending || !cancel_in_scope(*job, ns)) continue;
    out.pending.insert(reached[i]);
    out.pending_docs.emplace(reached[i], std::move(*(*docs)[i]));
  }
  return out;
}

// Ends `ends` at `now` in scripts of at most kCancelStepJobs jobs, each
// all or none under the guards of its jobs (pending, their documents as
// read). The ids of each script that ran go into `ended`. False when a
// script found one of its jobs changed: that script ran nothing, and the
// caller reads again.
Result<bool> end_in_steps(const RedisStorage& store, RedisLease& conn, const CancelRead& read,
                          const std::vector<PlannedEnd>& ends, int64_t now, std::unordered_set<std::string>& ended) {
  const RedisKeys& k = store.keys();
  for (size_t from = 0; from < ends.size(); from += kCancelStepJobs) {
    const size_t to = std::min(ends.size(), from + kCancelStepJobs);
    std::vector<GuardedMove> moves;
    moves.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      const std::string& doc = read.pending_docs.at(ends[i].id);
      auto job = read_record<Job>(doc);
      if (!job) return fail(std::move(job.error()));
      job->status = JobStatus::Cancelled;
      job->completed_at = now;
      if (ends[i].error) job->error = ends[i].error;
      std::vector<RedisCommand> cmds = archive_commands(k, *job, JobStatus::Pending, write_job_fields(*job), now);
      cmds.push_back({"SREM", k.cancel_requested(), ends[i].id});
      moves.push_back({.id = ends[i].id,
                       .guard = k.status_set(JobStatus::Pending),
                       .read_document = doc,
                       .commands = std::move(cmds)});
    }
    auto changed = eval_write_int(store, conn, CancelJobsCall{.keys = &k, .moves = moves});
    if (!changed) return fail(std::move(changed.error()));
    if (*changed != 0) return false;
    for (size_t i = from; i < to; ++i) ended.insert(ends[i].id);
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> RedisStorage::get_dependents(const std::string& id, const OptNs& ns) const {
  if (!names_a_job(id)) return std::vector<std::string>();
  auto in_scope = job_in_scope(id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return std::vector<std::string>();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ids = read_members(*conn, {"SMEMBERS", keys_.job_dependents(id)});
  if (!ids) return ids;
  std::sort(ids->begin(), ids->end());
  return ids;
}

// Read from the live job only: the flag of a job that has left the live
// keys, however it left, reads as not requested.
Result<bool> RedisStorage::is_cancel_requested(const std::string& id, const OptNs& ns) const {
  if (!names_a_job(id)) return false;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const RedisCommand cmds[] = {{"SISMEMBER", keys_.cancel_requested(), id}, {"GET", keys_.job(id)}};
  auto replies = conn->pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  auto flagged = (*replies)[0].as_int();
  if (!flagged) return fail(redis_core_error(flagged.error()));
  auto doc = (*replies)[1].as_opt_string();
  if (!doc) return fail(redis_core_error(doc.error()));
  if (*flagged == 0 || !*doc) return false;
  if (!ns) return true;
  auto job = read_record<Job>(**doc);
  if (!job) return fail(std::move(job.error()));
  return job->ns == ns;
}

Result<bool> RedisStorage::request_cancel(const std::string& id, const OptNs& ns) const {
  if (!names_a_job(id)) return false;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto job = live_job_in(*conn, keys_, id, ns);
  if (!job) return fail(std::move(job.error()));
  if (!*job || (*job)->status != JobStatus::Running) return false;
  const CancelFlagCall call{.job = keys_.job(id),
                            .running = keys_.status_set(JobStatus::Running),
                            .cancel_requested = keys_.cancel_requested(),
                            .id = id};
  auto n = eval_write_int(*this, *conn, call);
  if (!n) return fail(std::move(n.error()));
  if (*n < 0) return fail(unpatchable_document(id));
  return *n == 1;
}

Result<void> RedisStorage::update_progress(const std::string& id, uint32_t progress, const OptNs& ns) const {
  if (progress > 100) return fail(CoreError::other("progress must be between 0 and 100"));
  if (!names_a_job(id)) return fail(CoreError::job_not_found(id));
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto job = live_job_in(*conn, keys_, id, ns);
  if (!job) return fail(std::move(job.error()));
  if (!*job) return fail(CoreError::job_not_found(id));
  auto n = eval_write_int(*this, *conn, ProgressPatchCall{.job = keys_.job(id), .progress = progress});
  if (!n) return fail(std::move(n.error()));
  if (*n < 0) return fail(unpatchable_document(id));
  if (*n == 0) return fail(CoreError::job_not_found(id));
  return {};
}

Result<void> RedisStorage::mark_job_cancelled(const std::string& id, const OptNs& ns) const {
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ended = end_live_job(*this, *conn, id, std::nullopt, [&](Job& j) {
    if (!cancel_in_scope(j, ns)) return false;
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = "cancelled by request";
    return true;
  });
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return {};
  auto cascaded = cancel_dependents(*this, *conn, id, std::string(kDependencyCancelledReason), (*ended)->ns, now);
  if (!cascaded) log_cascade_failure(id, cascaded.error());
  return {};
}

Result<std::pair<bool, std::vector<Job>>> RedisStorage::cancel_job(const std::string& id, const OptNs& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  if (!names_a_job(id)) return Out{false, {}};
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto ended = end_live_job(*this, *conn, id, std::nullopt, [&](Job& j) {
    if (j.status != JobStatus::Pending || !cancel_in_scope(j, ns)) return false;
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    return true;
  });
  if (!ended) return fail(std::move(ended.error()));
  if (!*ended) return Out{false, {}};
  auto cascaded = cancel_dependents(*this, *conn, id, std::string(kDependencyCancelledReason), ns, now);
  if (!cascaded) {
    log_cascade_failure(id, cascaded.error());
    return Out{true, {}};
  }
  return Out{true, std::move(*cascaded)};
}

// Dependents first (ends_dependents_first): a failure between two scripts
// leaves the jobs of the scripts that ran cancelled and every job they
// waited on as it was, so no pending job is left waiting on a job this call
// cancelled, and the same call again ends the rest. A script that found a
// job changed under it (claimed, retried) ran nothing: the plan is read
// again, and an id answers true when either read's scripts ended it.
Result<std::vector<bool>> RedisStorage::cancel_jobs(const std::vector<std::string>& ids, const OptNs& ns) const {
  if (ids.empty()) return std::vector<bool>();
  const int64_t now = now_unix_ms();
  std::vector<std::string> roots;
  std::unordered_set<std::string> listed;
  for (const std::string& id : ids) {
    if (names_a_job(id) && listed.insert(id).second) roots.push_back(id);
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::unordered_set<std::string> ended;
  for (int attempt = 0; attempt < redis_ops::kMaxWatchAttempts; ++attempt) {
    redis_ops::back_off_before_watch(attempt);
    auto read = read_cancellation(*conn, keys_, roots, ns);
    if (!read) return fail(std::move(read.error()));
    CancelPlan plan = plan_cancellation(ids, read->pending, read->edges);
    const std::vector<PlannedEnd> ends =
        ends_dependents_first(plan, read->edges, std::string(kDependencyCancelledReason));
    auto done = end_in_steps(*this, *conn, *read, ends, now, ended);
    if (!done) return fail(std::move(done.error()));
    if (!*done) continue;
    std::vector<bool> out = std::move(plan.cancelled);
    for (size_t i = 0; i < ids.size(); ++i) out[i] = out[i] || ended.contains(ids[i]);
    return out;
  }
  return fail(CoreError::other("jobs kept changing while they were being cancelled"));
}

Result<std::vector<Job>> RedisStorage::cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                                  const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return cancel_dependents(*this, *conn, id, reason, ns, now_unix_ms());
}

}  // namespace tarvon
