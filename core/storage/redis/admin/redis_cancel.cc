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
#include <algorithm>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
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

Result<std::vector<Job>> RedisStorage::cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                                  const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return cancel_dependents(*this, *conn, id, reason, ns, now_unix_ms());
}

}  // namespace tarvon
