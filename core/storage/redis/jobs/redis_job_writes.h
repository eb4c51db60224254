// The writes the job road on Redis shares: the keys a new job is entered
// in, the archive move, the guarded move that changes a job only while it
// is still in the status its caller read, and the unique-key release.
//
// Builders only append commands; the step runners take a pooled connection
// the caller owns. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

class RedisStorage;

// The subscription backlog of a topic-fed job: (pending, running) keys;
// none for a job whose notes name no topic and subscription.
std::optional<std::pair<std::string, std::string>> backlog_keys(const RedisKeys& keys, const Job& job);

// The step that places a pending job (place_pending at `now`): in a
// blocked_by set holding `blocked_by` when that is not empty, else in its
// task's ready index when due at `now`, in its scope's schedule when not.
// A transaction runs the placement script by its hash, so the script's
// load is the step's first command: it is put at the front of `out` unless
// already there.
void append_queue_placement(const RedisKeys& keys, const Job& job, const std::vector<std::string>& blocked_by,
                            int64_t now, std::vector<RedisCommand>& out);

// The commands that take a pending job out of its scope's claim indexes
// and drop its blocked_by set.
void append_claim_index_removal(const RedisKeys& keys, const Job& job, std::vector<RedisCommand>& out);

// The commands that enter a new pending job: its document, the pending
// status set, its place (append_queue_placement at `now`, blocked when
// `blocked_by` names dependencies not complete yet); its listing, task and namespace indexes,
// jobs:all (-created_at), jobs:expiring when it expires, its debounce
// index, its dependency sets, its subscription backlog, and, when it has a
// unique key, the key's entry pointing at it. For a job whose dependencies
// were linked ahead of this step (`linked_ahead`, redis_dependency_links.h)
// its edge sets are made lasting and the linking mark is taken out before
// the placement (the step's last command), which then sees a blocked_by set
// only while a dependency is still waited for.
void append_new_job(const RedisKeys& keys, const Job& job, const std::string& document,
                    const std::vector<std::string>& depends_on, const std::vector<std::string>& blocked_by,
                    int64_t now, std::vector<RedisCommand>& out, bool linked_ahead = false);

// append_new_job without the placement, for a step that places the job
// itself after these commands ran (a script); without the document's SET
// when `document` is null (the step puts the document in place itself).
void append_new_job_entries(const RedisKeys& keys, const Job& job, const std::string* document,
                            const std::vector<std::string>& depends_on, std::vector<RedisCommand>& out,
                            bool linked_ahead);

// The score of an archived job in "archived:all" and "archived:by_ns:<ns>":
// its completed_at, or, for a job without one, the lowest score, so that it
// counts as the oldest (last in the archive listing, first for a row cap).
int64_t archive_order_score(const Job& job);

// What a live job puts in place outside its own keys leaves with it, in the
// step that ends it. Its unique key's entry, while it leaves pending or
// running (`previous`) and only while the entry names it (DELEX key IFEQ
// id, compared and deleted in the step's script: write_checks.lua's
// delete_if_holds): a key is one live job's, and an entry a later job took
// (after an enqueue ended this one's hold, or while this one was not its
// holder) stays that job's. Its membership of jobs:cancel_requested,
// when its document carries the flag: the flag's script sets both
// together, and a step that ends a job runs only while its document is
// as read.
void append_unique_release(const RedisKeys& keys, const Job& job, JobStatus previous, std::vector<RedisCommand>& out);
void append_cancel_flag_removal(const RedisKeys& keys, const Job& job, std::vector<RedisCommand>& out);

// The first part of the archive move alone: the live document and every
// live index entry of the job removed (its queue's claim indexes and its
// blocked_by set when it leaves pending), nothing written to the archive.
std::vector<RedisCommand> live_removal_commands(const RedisKeys& keys, const Job& job, JobStatus previous);

// The move of a finished job into the archive: the archived document and
// the archive's indexes written, scored by archive_order_score
// (archived:expiry only when it has a completion time and its result
// lifetime does not overflow), then its live document and indexes removed
// (live_removal_commands: with its debounce entry, steps, execution
// claim, unique entry and cancel flag). The archive comes first so that a step cut after its first write
// leaves the job live. `previous` names the live status set it leaves.
// Callers set completed_at.
std::vector<RedisCommand> archive_commands(const RedisKeys& keys, const Job& job, JobStatus previous,
                                           const std::string& document);

// How the archive move writes the archived document, by name: the whole
// text (document, SET at the archive key); or, with `staged`, a key the
// client wrote the whole text to ahead, renamed there and made lasting; or,
// with `in_place_at`, the live document itself renamed there and its text
// from that byte on replaced by `document` (a long job whose payload then
// never travels). Either of the last two comes first in the move, so a
// script checks the one key it needs and nothing else depends on a shape.
struct ArchiveWrite {
  std::string document;
  std::optional<std::string> staged;
  std::optional<int64_t> in_place_at;
};
std::vector<RedisCommand> archive_commands(const RedisKeys& keys, const Job& job, JobStatus previous,
                                           ArchiveWrite write);

// archive_commands without the document's move: the archive's indexes
// written and the live ones left, for a caller that moves the document
// itself (a cancellation renames it to its archive key, patched in place).
std::vector<RedisCommand> archive_index_commands(const RedisKeys& keys, const Job& job, JobStatus previous);

// Runs `commands` in one script only while job `id` is in the status set
// `guard` and, when `read_document` is given, its document is still
// exactly that text: true when they ran.
Result<bool> guarded_move(const RedisStorage& store, RedisLease& conn, const std::string& id,
                          const std::string& guard, const std::optional<std::string>& read_document,
                          const std::vector<RedisCommand>& commands);

// The moves of `moves` in one script, each under its own guard: whether
// each ran, in order.
Result<std::vector<bool>> guarded_moves(const RedisStorage& store, RedisLease& conn,
                                        const std::vector<GuardedMove>& moves);

// A job's return to pending: `commands` (the document and the status sets,
// nothing of the claim indexes) run as guarded_move runs them, then the job
// `id` takes its place `place` at `now` (place_pending: it stays out of the
// claim indexes while its blocked_by set exists). True when they ran.
// With `run` (a workflow step's retry: its run's hash key and the state
// read, "" for none), only while the run's state is still that one.
struct RunStateGuard {
  std::string run;
  std::string state;
};
Result<bool> guarded_pending_move(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                  const PendingPlace& place, const std::string& guard,
                                  const std::optional<std::string>& read_document,
                                  const std::vector<RedisCommand>& commands, int64_t now,
                                  const std::optional<RunStateGuard>& run = std::nullopt);
// The same for `job` as written.
Result<bool> guarded_pending_move(const RedisStorage& store, RedisLease& conn, const Job& job,
                                  const std::string& guard, const std::optional<std::string>& read_document,
                                  const std::vector<RedisCommand>& commands, int64_t now,
                                  const std::optional<RunStateGuard>& run = std::nullopt);

// Deletes the unique-key entry of each of `jobs` that names one only while
// it names that job, in one call (unique_release.lua).
Result<void> release_unique_keys(RedisLease& conn, const RedisKeys& keys, std::span<const Job> jobs);

// The job as a claim ends it when it expired before it ran: cancelled at
// `now` with "expired before execution".
Job expired_before_execution(Job job, int64_t now);

// The holder rule of a unique key on Redis, the one every route that meets
// a key follows (the single and keyed batch enqueues, a publish's unique
// batch, the retry of a dead letter): no holder, or one that is neither
// pending nor running, leaves the key free; a live holder holds it (the
// route answers it or refuses, by its own contract); a holder pending past
// its expiry at `created_at` (the new job's creation) will never run and
// holds the key no longer: the route ends it as expired
// (expired_holder_end) in the step that gives its key away, and cancels
// what waited on it after (cancel_dependents_of_expired).
bool unique_holder_expired(const Job& holder, int64_t created_at);

// The archive of an expired holder as expired_before_execution ends it,
// for the step that takes its key (guarded by that step).
std::vector<RedisCommand> expired_holder_end(const RedisKeys& keys, const Job& holder, int64_t now);

// "job <id> is missing, dead or cancelled" as CoreError::DependencyNotFound.
CoreError refused_dependency(const std::string& id);

// The raw document at `key`, none when absent.
Result<std::optional<std::string>> read_document(RedisLease& conn, const std::string& key);

}  // namespace tarvon
