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

// The commands that enter a new pending job: its document, the pending
// status set, its queue's pending index (queue score), its listing,
// task and namespace indexes, jobs:all (-created_at), its debounce index,
// its dependency sets, its subscription backlog, and, when it has a
// unique key, the key's entry pointing at it.
void append_new_job(const RedisKeys& keys, const Job& job, const std::string& document,
                    const std::vector<std::string>& depends_on, std::vector<RedisCommand>& out);

// The score of an archived job in "archived:all" and "archived:by_ns:<ns>":
// its completed_at, or, for a job without one, the lowest score, so that it
// counts as the oldest (last in the archive listing, first for a row cap).
int64_t archive_order_score(const Job& job);

// The first part of the archive move alone: the live document and every
// live index entry of the job removed, nothing written to the archive.
std::vector<RedisCommand> live_removal_commands(const RedisKeys& keys, const Job& job, JobStatus previous);

// The move of a finished job into the archive: its live document and
// indexes removed (its queue's pending index only when it leaves pending,
// its debounce entry, steps and execution claim), the archived document and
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

// Deletes the unique-key entry only while it names `job_id`.
Result<void> release_unique_key(RedisLease& conn, const RedisKeys& keys, const std::optional<std::string>& ns,
                                const std::string& unique_key, const std::string& job_id);

// "job <id> is missing, dead or cancelled" as CoreError::DependencyNotFound.
CoreError refused_dependency(const std::string& id);

// The raw document at `key`, none when absent.
Result<std::optional<std::string>> read_document(RedisLease& conn, const std::string& key);

}  // namespace tarvon
