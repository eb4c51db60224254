/*
 * Turns each change in a job's life on Redis into a list of commands, and runs such lists under a
 * guard. The builders only add to vectors, and a list's order is the order its writes take effect.
 * Entering and leaving are paired: an index that append_new_job_entries fills for a live job is
 * emptied by live_removal, so a new index has to be added to both. The archive builders emit the
 * document's move, then the archive indexes, then live_removal's commands, then the backlog
 * reindex. The guarded runners hand a finished list to a script and answer false when it did not
 * run, keeping errors for failed calls.
 */
#include "core/storage/redis/jobs/redis_job_writes.h"

#include <limits>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/topic_origin.h"
#include "core/storage/claim_loop.h"
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/topics/redis_backlog.h"
#include "core/storage/redis/topics/redis_topic_keys.h"

namespace tarvon {
namespace {

// Redis holds a sorted-set score as a double, which is exact for whole numbers up to 2^53, so a
// millisecond time such as 1700000000000 keeps its value.
std::string score(int64_t v) { return format_i64_decimal(v); }

}  // namespace

int64_t archive_order_score(const Job& job) {
  // The minimum is -2^63, a power of two, so it is still exact once Redis stores it as a double.
  return job.completed_at.value_or(std::numeric_limits<int64_t>::min());
}

std::optional<std::pair<std::string, std::string>> backlog_keys(const RedisKeys& keys, const Job& job) {
  auto origin = extract_topic_origin(job.notes);
  if (!origin) return std::nullopt;
  const TopicKeys tk(keys);
  return std::make_pair(tk.backlog(origin->topic, origin->subscription, "pending"),
                        tk.backlog(origin->topic, origin->subscription, "running"));
}

void append_queue_placement(const RedisKeys& keys, const Job& job, const std::vector<std::string>& blocked_by,
                            int64_t now, std::vector<RedisCommand>& out) {
  const RedisScript& script = PlacePendingCall::script();
  // Several jobs may be placed through one `out`: the first call puts the load in front and later
  // calls find it there, so two jobs give one SCRIPT LOAD and two EVALSHA. The sizes are compared
  // first, which spares comparing the whole text when they differ.
  const bool loaded = !out.empty() && out.front().size() == 3 && out.front()[0] == "SCRIPT" &&
                      out.front()[2].size() == script.text().size() && out.front()[2] == script.text();
  // Inserting at the front shifts every command already in `out` by one, so a caller must not keep
  // positions or references into it across this call.
  if (!loaded) out.insert(out.begin(), RedisCommand{"SCRIPT", "LOAD", script.text()});
  const ScriptArgs args = packed(PlacePendingCall{.prefix = keys.prefix(),
                                                  .now = now,
                                                  .id = job.id,
                                                  .place = pending_place(job),
                                                  .waits = blocked_by});
  // The "0" declares no KEYS: the script gets the key prefix, the time, the id, the place and the
  // dependencies as plain arguments.
  RedisCommand place = {"EVALSHA", script.sha(), "0"};
  place.insert(place.end(), args.args().begin(), args.args().end());
  out.push_back(std::move(place));
}

// The caller need not know whether the job was ready, scheduled or blocked: ZREM of an absent
// member and DEL of an absent key change nothing, so all three commands are sent.
void append_claim_index_removal(const RedisKeys& keys, const Job& job, std::vector<RedisCommand>& out) {
  out.push_back({"ZREM", keys.claim_ready(job.ns, job.queue, job.task_name), job.id});
  out.push_back({"ZREM", keys.claim_scheduled(job.ns, job.queue), job.id});
  out.push_back({"DEL", keys.job_blocked_by(job.id)});
}

void append_new_job_entries(const RedisKeys& keys, const Job& job, const std::string* document,
                            const std::vector<std::string>& depends_on, std::vector<RedisCommand>& out,
                            bool linked_ahead) {
  const std::string& id = job.id;
  if (document != nullptr) out.push_back({"SET", keys.job(id), *document});
  out.push_back({"SADD", keys.status_set(JobStatus::Pending), id});
  // Redis deletes a set when its last member is removed. Taking the mark out therefore makes
  // blocked_by vanish when no dependency is left in it, and the job can be placed as unblocked.
  // With the mark still inside, the set would exist and hold the job back.
  if (linked_ahead) {
    out.push_back({"PERSIST", keys.job_depends_on(id)});
    out.push_back({"PERSIST", keys.job_blocked_by(id)});
    out.push_back({"SREM", keys.job_blocked_by(id), std::string(kLinkingMark)});
  }
  out.push_back({"SADD", keys.jobs_by_queue(job.queue), id});
  out.push_back({"SADD", keys.jobs_by_task(job.task_name), id});
  out.push_back({"SADD", keys.namespace_index_key(job.ns), id});
  // The time is negated so that an ascending range lists the newest job first: jobs created at
  // 1000 and 2000 score -1000 and -2000, and the second comes first. The debounce index below
  // keeps the plain time, so there the oldest comes first.
  out.push_back({"ZADD", keys.jobs_all(), score(-job.created_at), id});
  if (job.expires_at) out.push_back({"ZADD", keys.jobs_expiring(), score(*job.expires_at), id});
  if (auto d = keys.job_debounce_key(job)) out.push_back({"ZADD", *d, score(job.created_at), id});
  // Each edge is written from both ends, so it can be followed from the job or from its
  // dependency. SADD ignores a member already present, so a dependency named twice or linked ahead
  // adds nothing.
  for (const std::string& dep : depends_on) {
    out.push_back({"SADD", keys.job_depends_on(id), dep});
    out.push_back({"SADD", keys.job_dependents(dep), id});
  }
  reindex_subscription_backlog(keys, job, JobStatus::Pending, out);
  // A plain SET replaces whatever entry is there, so the caller must have settled what happens to
  // the key's current holder before this runs.
  if (job.unique_key) out.push_back({"SET", keys.unique_key(job.ns, *job.unique_key), id});
}

void append_new_job(const RedisKeys& keys, const Job& job, const std::string& document,
                    const std::vector<std::string>& depends_on, const std::vector<std::string>& blocked_by,
                    int64_t now, std::vector<RedisCommand>& out, bool linked_ahead) {
  append_new_job_entries(keys, job, &document, depends_on, out, linked_ahead);
  append_queue_placement(keys, job, blocked_by, now, out);
}

void append_unique_release(const RedisKeys& keys, const Job& job, JobStatus previous, std::vector<RedisCommand>& out) {
  if (job.unique_key && (previous == JobStatus::Pending || previous == JobStatus::Running)) {
    out.push_back({"DELEX", keys.unique_key(job.ns, *job.unique_key), "IFEQ", job.id});
  }
}

void append_cancel_flag_removal(const RedisKeys& keys, const Job& job, std::vector<RedisCommand>& out) {
  if (job.cancel_requested) out.push_back({"SREM", keys.cancel_requested(), job.id});
}

namespace {

// live_removal_commands; without the DEL of the live document when
// `document_moved` (it was renamed into the archive).
std::vector<RedisCommand> live_removal(const RedisKeys& keys, const Job& job, JobStatus previous,
                                       bool document_moved) {
  const std::string& id = job.id;
  std::vector<RedisCommand> out;
  if (!document_moved) out.push_back({"DEL", keys.job(id)});
  // The set comes from `previous`, not job.status: an archive caller passes the job with its final
  // status already set, and that would name a set the job was never in.
  out.push_back({"SREM", keys.status_set(previous), id});
  out.push_back({"SREM", keys.jobs_by_queue(job.queue), id});
  out.push_back({"SREM", keys.jobs_by_task(job.task_name), id});
  out.push_back({"SREM", keys.namespace_index_key(job.ns), id});
  out.push_back({"ZREM", keys.jobs_all(), id});
  if (previous == JobStatus::Pending) append_claim_index_removal(keys, job, out);
  if (job.expires_at) out.push_back({"ZREM", keys.jobs_expiring(), id});
  if (auto d = keys.job_debounce_key(job)) out.push_back({"ZREM", *d, id});
  // These three are sent whatever status the job leaves; for a job that never ran they find
  // nothing and do no harm.
  out.push_back({"DEL", keys.job_steps(id)});
  out.push_back({"DEL", keys.exec_claim(id)});
  out.push_back({"ZREM", keys.exec_claims_by_time(), id});
  append_unique_release(keys, job, previous, out);
  append_cancel_flag_removal(keys, job, out);
  return out;
}

// The archive's indexes written and the live ones left, after the archived
// document is in place (`document_moved`: it was renamed there from the live
// key, which is then gone already).
void append_archive_indexes(const RedisKeys& keys, const Job& job, JobStatus previous, bool document_moved,
                            std::vector<RedisCommand>& out) {
  const std::string& id = job.id;
  const std::string at = score(archive_order_score(job));
  out.push_back({"SADD", keys.archived_status_set(job.status), id});
  out.push_back({"SADD", keys.archived_by_queue(job.queue), id});
  out.push_back({"ZADD", keys.archived_all(), at, id});
  out.push_back({"ZADD", keys.archived_namespace_key(job.ns), at, id});
  int64_t expiry = 0;
  // A job completed at 1700000000000 with a lifetime of 60000 gets the score 1700000060000. A sum
  // past the int64 range would wrap to a negative score and look long expired, so such a job gets
  // no entry.
  if (job.completed_at && job.result_ttl_ms && !__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &expiry)) {
    out.push_back({"ZADD", keys.archived_expiry(), score(expiry), id});
  }
  for (RedisCommand& c : live_removal(keys, job, previous, document_moved)) out.push_back(std::move(c));
  reindex_subscription_backlog(keys, job, job.status, out);
}

}  // namespace

std::vector<RedisCommand> live_removal_commands(const RedisKeys& keys, const Job& job, JobStatus previous) {
  return live_removal(keys, job, previous, false);
}

std::vector<RedisCommand> archive_index_commands(const RedisKeys& keys, const Job& job, JobStatus previous) {
  std::vector<RedisCommand> out;
  // Passing true leaves out the DEL of the live document. The caller must really rename that key,
  // since a copy would leave the live document behind.
  append_archive_indexes(keys, job, previous, true, out);
  return out;
}

std::vector<RedisCommand> archive_commands(const RedisKeys& keys, const Job& job, JobStatus previous,
                                           const std::string& document) {
  return archive_commands(keys, job, previous,
                          ArchiveWrite{.document = document, .staged = std::nullopt, .in_place_at = std::nullopt});
}

std::vector<RedisCommand> archive_commands(const RedisKeys& keys, const Job& job, JobStatus previous,
                                           ArchiveWrite write) {
  const std::string& id = job.id;
  const std::string archived = keys.archived(id);
  // The archive first: a script whose first write the server refuses
  // (memory under noeviction) leaves the job live, never without either.
  std::vector<RedisCommand> out;
  // Set at most one of `staged` and `in_place_at`. `staged` is tested first and leaves `document`
  // unused, while the flag given to append_archive_indexes looks at `in_place_at` alone.
  if (write.staged) {
    // RENAME carries the key's remaining time to live along, so without the PERSIST an expiry set
    // on the staged key would later delete the archived document.
    out.push_back({"RENAME", *write.staged, archived});
    out.push_back({"PERSIST", archived});
  } else if (write.in_place_at) {
    out.push_back({"RENAME", keys.job(id), archived});
    // SETRANGE overwrites but never shortens: "XYZ" at byte 5 of "abcdefgh" gives "abcdeXYZ", but
    // "X" alone would give "abcdeXgh". The new tail must therefore reach at least the end of the
    // old text.
    out.push_back({"SETRANGE", archived, format_i64_decimal(*write.in_place_at), std::move(write.document)});
  } else {
    out.push_back({"SET", archived, std::move(write.document)});
  }
  // Only the in-place move has already emptied the live key; after the other two the live document
  // still exists and live_removal has to delete it.
  append_archive_indexes(keys, job, previous, write.in_place_at.has_value(), out);
  return out;
}

Result<bool> guarded_move(const RedisStorage& store, RedisLease& conn, const std::string& id,
                          const std::string& guard, const std::optional<std::string>& read_document,
                          const std::vector<RedisCommand>& commands) {
  auto n = eval_write_int(store, conn, GuardedMoveCall{.job = store.keys().job(id),
                                                       .guard = guard,
                                                       .id = id,
                                                       .read_document = read_document,
                                                       .commands = commands});
  if (!n) return fail(std::move(n.error()));
  // False means the guard no longer held and nothing was written, which a caller has to handle
  // apart from an error.
  return *n == 1;
}

Result<std::vector<bool>> guarded_moves(const RedisStorage& store, RedisLease& conn,
                                        const std::vector<GuardedMove>& moves) {
  std::vector<bool> out;
  if (moves.empty()) return out;
  auto reply = eval_write(store, conn, GuardedMovesCall{.keys = &store.keys(), .moves = moves});
  if (!reply) return fail(std::move(reply.error()));
  // Answers are matched to moves by position alone, so a reply of another length is refused rather
  // than credited to the wrong jobs.
  if (!reply->is_array() || reply->size() != moves.size()) {
    return fail(CoreError::redis("unexpected reply: the guarded moves answered no flag per job"));
  }
  for (size_t i = 0; i < moves.size(); ++i) out.push_back(reply->at(i).integer() == 1);
  return out;
}

Result<bool> guarded_pending_move(const RedisStorage& store, RedisLease& conn, const std::string& id,
                                  const PendingPlace& place, const std::string& guard,
                                  const std::optional<std::string>& read_document,
                                  const std::vector<RedisCommand>& commands, int64_t now,
                                  const std::optional<RunStateGuard>& run) {
  const RedisKeys& k = store.keys();
  const GuardedPendingMoveCall call{.job = k.job(id),
                                    .guard = guard,
                                    .id = id,
                                    .read_document = read_document,
                                    .run = run ? run->run : std::string(),
                                    .run_state = run ? run->state : std::string(),
                                    .prefix = k.prefix(),
                                    .now = now,
                                    .place = place,
                                    .commands = commands};
  auto n = eval_write_int(store, conn, call);
  if (!n) return fail(std::move(n.error()));
  return *n == 1;
}

Result<bool> guarded_pending_move(const RedisStorage& store, RedisLease& conn, const Job& job,
                                  const std::string& guard, const std::optional<std::string>& read_document,
                                  const std::vector<RedisCommand>& commands, int64_t now,
                                  const std::optional<RunStateGuard>& run) {
  // The place is worked out from `job` as passed, so it must already hold the values it returns to
  // pending with.
  return guarded_pending_move(store, conn, job.id, pending_place(job), guard, read_document, commands, now, run);
}

Result<void> release_unique_keys(RedisLease& conn, const RedisKeys& keys, std::span<const Job> jobs) {
  // `entries` and `ids` run in parallel: the id at one position is the one its entry must still
  // name, so both are pushed together or not at all.
  UniqueReleaseCall call;
  for (const Job& j : jobs) {
    if (!j.unique_key) continue;
    call.entries.push_back(keys.unique_key(j.ns, *j.unique_key));
    call.ids.push_back(j.id);
  }
  if (call.entries.empty()) return {};
  auto reply = eval_call(conn, call);
  if (!reply) return fail(redis_core_error(reply.error()));
  return {};
}

// Works on its own copy, so the caller's job keeps its old status and can still serve as the
// record of what was read.
Job expired_before_execution(Job job, int64_t now) {
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  job.error = std::string(kExpiredBeforeExecution);
  return job;
}

bool unique_holder_expired(const Job& holder, int64_t created_at) {
  // The comparison is strict: a holder expiring at 1000 still holds its key against a job created
  // at 1000 and loses it to one created at 1001. A holder without an expiry, or one already
  // running, is never expired here.
  return holder.status == JobStatus::Pending && holder.expires_at && *holder.expires_at < created_at;
}

std::vector<RedisCommand> expired_holder_end(const RedisKeys& keys, const Job& holder, int64_t now) {
  const Job ended = expired_before_execution(holder, now);
  // Pending is right as the previous status because unique_holder_expired accepts no other. The
  // list also releases the holder's unique entry, but only while it names the holder, so it cannot
  // remove an entry that already points at the new job.
  return archive_commands(keys, ended, JobStatus::Pending, write_job_fields(ended));
}

CoreError refused_dependency(const std::string& id) {
  return CoreError::dependency_not_found("job " + named_text(id) + " is missing, dead or cancelled");
}

// An absent key is a success holding nullopt; a failed command and a reply that cannot be read as
// text are both errors.
Result<std::optional<std::string>> read_document(RedisLease& conn, const std::string& key) {
  auto reply = conn.command({"GET", key});
  if (!reply) return fail(redis_core_error(reply.error()));
  auto text = reply->as_opt_string();
  if (!text) return fail(redis_core_error(text.error()));
  return std::move(*text);
}

}  // namespace tarvon
