// Ending live jobs as cancelled on Redis, shared by the cancellations of one
// job (admin/redis_cancel.cc) and the bulk ones (admin/redis_bulk_cancel.cc),
// the claim's expired jobs and the dependency cascades of the enqueue.
//
// Every end is a guarded move (redis_job_writes.h): the job is archived only
// while it is still in the live status set it was read in and its document
// is still the text that was read, so a job claimed, retried or requeued in
// between is never archived under its worker. When the document changed but
// the job may still qualify (a progress update), it is read again, up to
// redis_ops::kMaxWatchAttempts times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"

namespace tarvon {

class RedisStorage;

inline constexpr std::string_view kDependencyCancelledReason = "dependency cancelled";

// Decides on a live job as read: changes it into its cancelled form and
// answers true to end it, or answers false to leave it.
using CancelDecision = std::function<bool(Job&)>;

// Reads live job `id` (or starts from `document`, its text as already
// read), asks `decide`, and archives the changed job under the guard,
// removing it from "jobs:cancel_requested" in the same step. The job as
// archived, or none when it is missing, `decide` left it, or it left its
// status set in the meantime.
Result<std::optional<Job>> end_live_job(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                        std::optional<std::string> document, const CancelDecision& decide);

// Ends expired pending jobs (`ids` with their documents as read) as
// cancelled at `now` with the error `error`, archived in one step, each only
// while it is still pending and unchanged (one another caller moved first
// is left out); then cancels the pending jobs waiting on each ("dependency
// cancelled: <id>"): they could never run. The jobs ended, in order. An
// expiry stands when its cascade fails: that is logged, and the waiting
// jobs stay pending.
Result<std::vector<Job>> end_expired_jobs(const RedisStorage& store, RedisLease& conn,
                                          const std::vector<std::string>& ids, const std::vector<std::string>& docs,
                                          int64_t now, std::string_view error);

// Cancels the pending jobs waiting on each of `expired` (jobs just ended as
// expired) as end_expired_jobs does: a failure is logged, and those jobs
// stay pending.
void cancel_dependents_of_expired(const RedisStorage& store, RedisLease& conn, const std::vector<Job>& expired,
                                  int64_t now);

// Cancels the pending jobs that wait on `id`, directly or through other jobs
// (of `ns` when given, else of any namespace), with the error
// "<reason>: <id>" and completed_at `now`. The walk goes breadth first
// through jobs of every status, live, archived or gone, visiting each id
// once, so a diamond or a cycle in the stored edges ends. The jobs ended, in
// walk order; the first failure ends the call and the jobs ended before it
// stay ended.
Result<std::vector<Job>> cancel_dependents(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                           const std::string& reason, const std::optional<std::string>& ns,
                                           int64_t now);

}  // namespace tarvon
