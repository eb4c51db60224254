// Cancellation, the cooperative cancel flag, progress and dependency reads
// of one job on Redis.
//
// The writes that change a live document in place (the cancel flag, the
// progress) patch that one member of the stored text in a script, so that a
// concurrent write of another member (a retry putting the job back to
// pending) is never undone by a whole document read before it. The ends
// (cancel_job, mark_job_cancelled, the cascade) are guarded moves
// (redis_cancel.h). A failure after the job itself is archived (the cascade
// of its dependents) is logged, not returned: the job is cancelled.
#include "core/storage/redis/admin/redis_cancel.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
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

// Each id of `level`'s dependents sets, in one pipeline.
Result<std::vector<std::vector<std::string>>> dependents_of(RedisLease& conn, const RedisKeys& k,
                                                            const std::vector<std::string>& level) {
  std::vector<RedisCommand> cmds;
  cmds.reserve(level.size());
  for (const std::string& id : level) cmds.push_back({"SMEMBERS", k.job_dependents(id)});
  auto replies = conn.pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  std::vector<std::vector<std::string>> out;
  for (RedisReply& r : *replies) {
    if (auto refused = r.check(); !refused) return fail(redis_core_error(refused.error()));
    std::vector<std::string> ids = reply_members(r);
    std::sort(ids.begin(), ids.end());
    out.push_back(std::move(ids));
  }
  return out;
}

}  // namespace

Result<std::optional<Job>> end_live_job(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                        std::optional<std::string> document, const CancelDecision& decide) {
  const RedisKeys& k = store.keys();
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
    const JobStatus previous = read->status;
    Job job = std::move(*read);
    if (!decide(job)) return std::optional<Job>();
    std::vector<RedisCommand> cmds =
        archive_commands(k, job, previous, write_job_fields(job), job.completed_at.value_or(now_unix_ms()));
    cmds.push_back({"SREM", k.cancel_requested(), id});
    auto moved = guarded_move(store, conn, id, k.status_set(previous), document, cmds);
    if (!moved) return fail(std::move(moved.error()));
    if (*moved) {
      job.debounce_key.reset();
      job.has_deps = false;
      return std::optional<Job>(std::move(job));
    }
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
  for (size_t i = 0; i < ids.size() && i < docs.size(); ++i) {
    auto job = read_record<Job>(docs[i]);
    if (!job) return fail(std::move(job.error()));
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(error);
    std::vector<RedisCommand> cmds = archive_commands(k, *job, JobStatus::Pending, write_job_fields(*job), now);
    cmds.push_back({"SREM", k.cancel_requested(), ids[i]});
    moves.push_back({ids[i], k.status_set(JobStatus::Pending), docs[i], std::move(cmds)});
    jobs.push_back(std::move(*job));
  }
  auto moved = guarded_moves(store, conn, moves);
  if (!moved) return fail(std::move(moved.error()));
  std::vector<Job> out;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!(*moved)[i]) continue;
    jobs[i].debounce_key.reset();
    out.push_back(std::move(jobs[i]));
  }
  if (out.empty()) return out;
  // Most expired jobs have no dependents: one round trip finds those that do.
  std::vector<RedisCommand> probes;
  for (const Job& j : out) probes.push_back({"EXISTS", k.job_dependents(j.id)});
  auto waited_on = conn.pipeline(probes);
  for (size_t i = 0; i < out.size(); ++i) {
    if (waited_on && (*waited_on)[i].type() == ReplyView::Type::Integer && (*waited_on)[i].integer() == 0) continue;
    auto cascaded = cancel_dependents(store, conn, out[i].id, std::string(kDependencyCancelledReason), out[i].ns, now);
    if (!cascaded) {
      log_warn(kRedisStoreLogTarget, "job " + out[i].id + " expired before execution, but cancelling the jobs " +
                                         "waiting on it failed: " + cascaded.error().message());
    }
  }
  return out;
}

Result<std::vector<Job>> cancel_dependents(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                           const std::string& reason, const OptNs& ns, int64_t now) {
  const RedisKeys& k = store.keys();
  std::vector<std::string> walk;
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
  auto docs = read_documents(conn, k.job_keys(walk));
  if (!docs) return fail(std::move(docs.error()));
  const std::string error = reason + ": " + id;
  std::vector<Job> ended;
  for (size_t i = 0; i < walk.size(); ++i) {
    if (!(*docs)[i]) continue;
    auto job = end_live_job(store, conn, walk[i], std::move((*docs)[i]), [&](Job& j) {
      if (j.status != JobStatus::Pending || !cancel_in_scope(j, ns)) return false;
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
  const CancelFlagCall call{keys_.job(id), keys_.status_set(JobStatus::Running), keys_.cancel_requested(), id};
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
  auto n = eval_write_int(*this, *conn, ProgressPatchCall{keys_.job(id), progress});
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

Result<std::vector<Job>> RedisStorage::cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                                  const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return cancel_dependents(*this, *conn, id, reason, ns, now_unix_ms());
}

}  // namespace tarvon
