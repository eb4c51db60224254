// The dead-letter queue of the Redis store: the move of a failed job into
// it, the jobs the quota sheds, the retry of an entry as a new job and the
// deletion of one entry.
//
// The move is one script (redis_scripts_dead_letter.h): the entry, its
// indexes, the archive move and the cancellation of the job's pending
// dependents land together or not at all. It needs no WATCH: the script
// itself finds the job document still there or gone, and a job another
// writer changed in between is moved as the caller handed it, as a
// repeated watched transaction would.
//
// The retry is one transaction under WATCH of the entry: the new job and
// the entry's removal both or neither, and of two retries of one entry
// exactly one makes a job; the other finds the entry gone. The dead job's
// unique key goes with the new job under the store's holder rule
// (unique_holder_expired), its entry and holder watched too.
#include "core/storage/redis/jobs/outcome/redis_dead_letter.h"

#include <utility>

#include "core/base/clock.h"
#include "core/base/doc_writer.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/topics/redis_backlog.h"
#include "core/storage/build_job.h"
#include "core/storage/dead_letter_entry.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/unique_key_held.h"

namespace tarvon {
namespace {

std::string dead_letter_score(int64_t failed_at) { return format_i64_decimal(failed_at); }

// The entry's document and its two index memberships.
void append_dead_letter_entry(const RedisKeys& k, const DeadJobEntry& entry, std::vector<RedisCommand>& out) {
  out.push_back({"SET", k.dead_letter(entry.id), write_record(entry)});
  out.push_back({"ZADD", k.dead_letters_all(), dead_letter_score(entry.failed_at), entry.id});
  out.push_back({"ZADD", k.dead_letter_namespace_key(entry.ns), dead_letter_score(entry.failed_at), entry.id});
}

// The job as the archive keeps it once dead.
Job dead_copy(const Job& job, const std::string& error, int64_t now) {
  Job dead = job;
  dead.status = JobStatus::Dead;
  dead.error = error;
  dead.completed_at = now;
  return dead;
}

// The archive move of the dead copy, leaving the live status set the
// caller's copy names; and, in case another writer moved the job to
// another live status in between, every other live index it may sit in.
std::vector<RedisCommand> dead_archive_commands(const RedisKeys& k, const Job& job, const Job& dead) {
  std::vector<RedisCommand> out = archive_commands(k, dead, job.status, write_job_fields(dead));
  for (const JobStatus live : {JobStatus::Pending, JobStatus::Running, JobStatus::Failed}) {
    if (live != job.status) out.push_back({"SREM", k.status_set(live), job.id});
  }
  if (job.status != JobStatus::Pending) append_claim_index_removal(k, job, out);
  return out;
}

Result<std::vector<Job>> archived_dependents(const ReplyView& docs) {
  std::vector<Job> out;
  out.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    auto job = read_record<Job>(docs.at(i).text());
    if (!job) return fail(std::move(job.error()));
    job->debounce_key.reset();
    out.push_back(std::move(*job));
  }
  return out;
}

// The entry at dlq:<id>: none when absent.
Result<std::optional<DeadJobEntry>> decode_entry(const std::optional<std::string>& raw) {
  if (!raw) return std::optional<DeadJobEntry>();
  auto entry = read_record<DeadJobEntry>(*raw);
  if (!entry) return fail(std::move(entry.error()));
  return std::optional<DeadJobEntry>(std::move(*entry));
}

}  // namespace

void append_dead_letter_delete(const RedisKeys& keys, std::vector<RedisCommand>& pipeline, const std::string& id,
                               const DeadJobEntry& entry) {
  pipeline.push_back({"DEL", keys.dead_letter(id)});
  pipeline.push_back({"ZREM", keys.dead_letters_all(), id});
  pipeline.push_back({"ZREM", keys.dead_letter_namespace_key(entry.ns), id});
  remove_from_dead_backlog(keys, entry.notes, entry.original_job_id, pipeline);
}

Result<std::vector<Job>> RedisStorage::move_to_dead_letter(const Job& job, const std::string& error,
                                                           const std::optional<std::string>& metadata,
                                                           bool shed) const {
  const int64_t now = now_unix_ms();
  const DeadJobEntry entry = build_dead_job_entry(job, error, metadata, shed, now);
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));

  std::vector<RedisCommand> move;
  append_dead_letter_entry(keys_, entry, move);
  const Job dead = dead_copy(job, error, now);
  for (RedisCommand& c : dead_archive_commands(keys_, job, dead)) move.push_back(std::move(c));

  std::string cascade_error;
  append_json_string(cascade_error, "dependency failed: " + job.id);
  const DeadLetterMoveCall call{.job = keys_.job(job.id),
                                .id = job.id,
                                .prefix = keys_.prefix(),
                                .now = now,
                                .reason = cascade_error,
                                .ns = job.ns,
                                .pending_set = keys_.status_set(JobStatus::Pending),
                                .archived_cancelled_set = keys_.archived_status_set(JobStatus::Cancelled),
                                .commands = move};
  auto reply = eval_write(*this, *conn, call);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->is_array() || reply->size() == 0) {
    return fail(CoreError::redis("unexpected reply: the dead-letter move answered " +
                                 std::string(ReplyView::type_name(reply->type()))));
  }
  auto moved = reply->at(0).as_int();
  if (!moved) return fail(redis_core_error(moved.error()));
  if (*moved == 0 || reply->size() < 2) return std::vector<Job>();
  return archived_dependents(reply->at(1));
}

Result<void> RedisStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const {
  if (jobs.empty()) return {};
  for (const Job& j : jobs) {
    if (!j.error) return fail(CoreError::other("shed job " + j.id + " carries no dead-letter reason"));
  }
  const int64_t now = now_unix_ms();
  const std::optional<std::string> shed_note{std::string(note)};
  std::vector<RedisCommand> writes;
  for (const Job& j : jobs) {
    Job copy = j;
    copy.unique_key.reset();
    copy.debounce_key.reset();
    const DeadJobEntry entry = build_dead_job_entry(copy, *j.error, shed_note, true, now);
    append_dead_letter_entry(keys_, entry, writes);
    const Job dead = dead_copy(copy, *j.error, now);
    for (RedisCommand& c : archive_commands(keys_, dead, JobStatus::Pending, write_job_fields(dead))) {
      writes.push_back(std::move(c));
    }
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto done = run_multi(*this, *conn, writes, {});
  if (!done) return fail(std::move(done.error()));
  return {};
}

namespace {

// What the retry of a dead letter does with the dead job's unique key
// (read from the dead job's archived document while it is kept): none,
// the key taken, and, when its holder was pending past its expiry, that
// holder's end; a live holder's refusal is the error. The entry and the
// job it names are WATCHed beside the dead letter, so that the step runs
// only on what was judged.
struct RetryKey {
  std::optional<std::string> key;
  std::vector<RedisCommand> holder_end;
  std::optional<Job> ended;
};

Result<RetryKey> judge_retry_key(const RedisKeys& k, RedisLease& conn, const DeadJobEntry& e, int64_t created_at) {
  RetryKey out;
  auto archived = read_document(conn, k.archived(e.original_job_id));
  if (!archived) return fail(std::move(archived.error()));
  if (!*archived) return out;
  auto dead = read_record<Job>(**archived);
  if (!dead) return fail(std::move(dead.error()));
  if (!dead->unique_key) return out;
  out.key = dead->unique_key;
  const std::string entry = k.unique_key(e.ns, *out.key);
  if (auto w = conn.command({"WATCH", entry}); !w) return fail(redis_core_error(w.error()));
  auto id = read_document(conn, entry);
  if (!id) return fail(std::move(id.error()));
  if (!*id || RedisKeys::addresses_another_key(**id)) return out;
  if (auto w = conn.command({"WATCH", k.job(**id)}); !w) return fail(redis_core_error(w.error()));
  auto doc = read_document(conn, k.job(**id));
  if (!doc) return fail(std::move(doc.error()));
  if (!*doc) return out;
  auto holder = read_record<Job>(**doc);
  if (!holder) return fail(std::move(holder.error()));
  if (holder->status != JobStatus::Pending && holder->status != JobStatus::Running) return out;
  if (!unique_holder_expired(*holder, created_at)) return fail(unique_key_held(*out.key, holder->id, false));
  // The entry the holder's end would release is set to the new job by the
  // same transaction: only the rest of the end goes with it.
  for (RedisCommand& c : expired_holder_end(k, *holder, created_at)) {
    if (!c.empty() && c[0] == "DELEX") continue;
    out.holder_end.push_back(std::move(c));
  }
  out.ended = std::move(*holder);
  return out;
}

}  // namespace

Result<std::string> RedisStorage::retry_dead(const std::string& id, const std::optional<std::string>& ns) const {
  if (!names_a_job(id)) return fail(CoreError::job_not_found(id));
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string key = keys_.dead_letter(id);
  for (int attempt = 0; attempt < redis_ops::kMaxWatchAttempts; ++attempt) {
    redis_ops::back_off_before_watch(attempt);
    const RedisCommand read[] = {{"WATCH", key}, {"GET", key}};
    auto replies = conn->pipeline(read);
    if (!replies) return fail(redis_core_error(replies.error()));
    for (RedisReply& r : *replies) {
      if (auto ok = r.check(); !ok) {
        unwatch_after_error(*conn);
        return fail(redis_core_error(ok.error()));
      }
    }
    auto raw = (*replies)[1].as_opt_string();
    if (!raw) {
      unwatch_after_error(*conn);
      return fail(redis_core_error(raw.error()));
    }
    auto entry = decode_entry(*raw);
    if (!entry) {
      unwatch_after_error(*conn);
      return fail(std::move(entry.error()));
    }
    // An entry of another namespace is not found.
    if (!*entry || (ns && (*entry)->ns != ns)) {
      unwatch_after_error(*conn);
      return fail(CoreError::job_not_found(id));
    }
    const int64_t now = now_unix_ms();
    Job job = job_from_dead_entry(**entry, now);
    auto key = judge_retry_key(keys_, *conn, **entry, job.created_at);
    if (!key) {
      unwatch_after_error(*conn);
      return fail(std::move(key.error()));
    }
    job.unique_key = key->key;
    std::vector<RedisCommand> writes = std::move(key->holder_end);
    append_new_job(keys_, job, write_job_fields(job), {}, {}, now, writes);
    append_dead_letter_delete(keys_, writes, id, **entry);
    std::vector<RedisCommand> publishes;
    for (const auto& [where, times] : collect_due_times({job}, now)) {
      for (int64_t at : times) {
        publishes.push_back({"PUBLISH", keys_.notify_channel(where.first, where.second), format_i64_decimal(at)});
      }
    }
    // A retry whose answer is lost names its new job, which may stand.
    const SentWrite retry{.noun = "the retry", .job_id = job.id};
    auto exec = run_multi(*this, *conn, writes, publishes, nullptr, &retry);
    if (!exec) return fail(std::move(exec.error()));
    if (*exec) {
      if (key->ended) cancel_dependents_of_expired(*this, *conn, {*key->ended}, now);
      return job.id;
    }
    // The entry, the key's entry or its holder changed (another retry or a delete took it): read it again.
  }
  return fail(CoreError::redis("retry of dead-letter entry " + id + " gave up: the entry kept changing (" +
                               std::to_string(redis_ops::kMaxWatchAttempts) + " attempts)"));
}

Result<bool> RedisStorage::delete_dead(const std::string& id, const std::optional<std::string>& ns) const {
  if (!names_a_job(id)) return false;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto raw = read_document(*conn, keys_.dead_letter(id));
  if (!raw) return fail(std::move(raw.error()));
  auto entry = decode_entry(*raw);
  if (!entry) return fail(std::move(entry.error()));
  if (!*entry || (ns && (*entry)->ns != ns)) return false;
  std::vector<RedisCommand> removal;
  append_dead_letter_delete(keys_, removal, id, **entry);
  auto replies = conn->pipeline(removal);
  if (!replies) return fail(redis_core_error(replies.error()));
  for (RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  // Of two deletions racing for one entry, only the one whose DEL removed
  // the document deleted it.
  auto deleted = (*replies)[0].as_int();
  if (!deleted) return fail(redis_core_error(deleted.error()));
  return *deleted == 1;
}

}  // namespace tarvon
