// The writes the job road on Redis shares: the keys a new job is entered
// in, the archive move, the guarded move that changes a job only while it
// is still in the status its caller read, and the unique-key release.
//
// Builders only append commands; the step runners take a pooled connection
// the caller owns. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/redis_keys.h"

namespace tarvon {

class RedisStorage;

// The subscription backlog of a topic-fed job: (pending, running) keys;
// none for a job whose notes name no topic and subscription.
std::optional<std::pair<std::string, std::string>> backlog_keys(const RedisKeys& keys, const Job& job);

// Where a pending job that waits for no dependency goes in its queue's
// claim indexes: the ready index at its queue score when it is due at `now`,
// else the schedule at its scheduled_at; it leaves the other one. (A due job
// put in the schedule would only wait for the next claim to move it; a job
// the ready index holds before its time, by another clock, is moved back
// by the claim that meets it.)
void append_queue_placement(const RedisKeys& keys, const Job& job, int64_t now, std::vector<RedisCommand>& out);

// The commands that take a pending job out of its queue's claim indexes
// and drop its blocked_by set.
void append_claim_index_removal(const RedisKeys& keys, const Job& job, std::vector<RedisCommand>& out);

// The commands that enter a new pending job: its document, the pending
// status set, its queue's claim indexes (append_queue_placement at `now`),
// or, when `blocked_by` names dependencies not complete yet, its
// blocked_by set instead; its listing, task and namespace indexes,
// jobs:all (-created_at), jobs:expiring when it expires, its debounce
// index, its dependency sets, its subscription backlog, and, when it has a
// unique key, the key's entry pointing at it. `waits_already`: its
// blocked_by set exists already (dependencies linked ahead of this step,
// redis_dependency_links.h), so it stays out of the claim indexes.
void append_new_job(const RedisKeys& keys, const Job& job, const std::string& document,
                    const std::vector<std::string>& depends_on, const std::vector<std::string>& blocked_by,
                    int64_t now, std::vector<RedisCommand>& out, bool waits_already = false);

// The score of an archived job in "archived:all" and "archived:by_ns:<ns>":
// its completed_at, or, for a job without one, the lowest score, so that it
// counts as the oldest (last in the archive listing, first for a row cap).
int64_t archive_order_score(const Job& job);

// The first part of the archive move alone: the live document and every
// live index entry of the job removed (its queue's claim indexes and its
// blocked_by set when it leaves pending), nothing written to the archive.
std::vector<RedisCommand> live_removal_commands(const RedisKeys& keys, const Job& job, JobStatus previous);

// The move of a finished job into the archive: its live document and
// indexes removed (live_removal_commands: with its debounce entry, steps
// and execution claim), the archived document and
// the archive's indexes written, scored by archive_order_score
// (archived:expiry only when it has a completion time and its result
// lifetime does not overflow). `previous` names the live status set it
// leaves. `now` is unused; callers set completed_at.
std::vector<RedisCommand> archive_commands(const RedisKeys& keys, const Job& job, JobStatus previous,
                                           const std::string& document, int64_t now);

// The archive move as one MULTI/EXEC: applied wholly or not at all.
Result<void> finish_and_archive(const RedisStorage& store, RedisLease& conn, const Job& job, JobStatus previous);

// Runs `commands` in one script only while job `id` is in the status set
// `guard` and, when `read_document` is given, its document is still
// exactly that text: true when they ran.
Result<bool> guarded_move(const RedisStorage& store, RedisLease& conn, const std::string& id,
                          const std::string& guard, const std::optional<std::string>& read_document,
                          const std::vector<RedisCommand>& commands);

// One element of guarded_moves: `commands` run only while job `id` is in
// the status set `guard` and its document is still exactly `read_document`.
struct GuardedMove {
  std::string id;
  std::string guard;
  std::string read_document;
  std::vector<RedisCommand> commands;
};

// The moves of `moves` in one script, each under its own guard: whether
// each ran, in order.
Result<std::vector<bool>> guarded_moves(const RedisStorage& store, RedisLease& conn,
                                        const std::vector<GuardedMove>& moves);

// A job's return to pending: `commands` (the document and the status sets,
// nothing of the claim indexes) run as guarded_move runs them, then `job`
// (as written) takes its place in its queue's claim indexes at `now`
// (append_queue_placement), unless it waits for a dependency: its
// blocked_by set exists, and it stays out of them. True when they ran.
Result<bool> guarded_pending_move(const RedisStorage& store, RedisLease& conn, const Job& job,
                                  const std::string& guard, const std::optional<std::string>& read_document,
                                  const std::vector<RedisCommand>& commands, int64_t now);

// Deletes the unique-key entry only while it names `job_id`.
Result<void> release_unique_key(RedisLease& conn, const RedisKeys& keys, const std::optional<std::string>& ns,
                                const std::string& unique_key, const std::string& job_id);

// The job as a claim ends it when it expired before it ran: cancelled at
// `now` with "expired before execution".
Job expired_before_execution(Job job, int64_t now);

// "job <id> is missing, dead or cancelled" as CoreError::DependencyNotFound.
CoreError refused_dependency(const std::string& id);

// The raw document at `key`, none when absent.
Result<std::optional<std::string>> read_document(RedisLease& conn, const std::string& key);

}  // namespace tarvon
