// Retention of archived jobs on Redis: the purge of old complete jobs, the
// purge by each job's own result lifetime and the retention window, the
// per-namespace row cap, and the dry run's count of what those would delete.
//
// A job is due for the lifetime purge when it has a completion time and a
// result_ttl_ms whose sum with it does not overflow and lies strictly
// before now (a sum past the 64-bit range never comes due), and for the
// window when it has no lifetime of its own and completed strictly before
// the cutoff. Each pass reads its candidates from an index 500 at a time
// (archived:expiry, archived:all, archived:by_ns:<ns>), reads their
// documents with one MGET, and deletes the due ones in MULTI/EXEC steps of
// at most kPurgeStepJobs jobs each (purge_archived_jobs), at most 200 pages
// per call (purge_loop.h). A step runs on the server as one unit, which no
// other client's command enters: small steps keep what a purge adds to the
// wait of the workers' claims and completions on the same server to a
// step's few milliseconds. An index entry whose document is gone is dropped
// by the pass that meets it.
//
// Two one-time backfills fill the indexes of archives written before the
// archive move kept them: archived:expiry (before the lifetime purge) and
// archived:by_ns:<ns> (before the row cap). Each runs at most one ZSCAN page
// of archived:all per call, keeps its cursor in "<index>:cursor" and sets
// "<index>:backfilled" once the scan ends; after that it never scans again.
// The namespace index takes each member's own archived:all score, so that
// every index of the archive orders a job the same way.
//
// Deleting an archived job also deletes its dependency edges both ways, its
// replay history and, for purge_completed only, its error history, task
// logs and metrics; its unique-key entry is released while it still names
// the job. A step counts only the jobs whose document it deleted itself, so
// purges running at once never count a job twice.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/job_error.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"

namespace tarvon {
namespace {

using OptMs = std::optional<int64_t>;

// Jobs one MULTI/EXEC step of a purge deletes at most.
constexpr size_t kPurgeStepJobs = 50;

// The end of the job's own result lifetime; none without one or past the
// 64-bit range.
OptMs lifetime_end(const Job& j) {
  int64_t end = 0;
  if (!j.completed_at || !j.result_ttl_ms || __builtin_add_overflow(*j.completed_at, *j.result_ttl_ms, &end)) {
    return std::nullopt;
  }
  return end;
}

bool lifetime_due(const Job& j, int64_t now) {
  const OptMs end = lifetime_end(j);
  return end && *end < now;
}

bool window_due(const Job& j, const OptMs& cutoff) {
  return cutoff && !j.result_ttl_ms && j.completed_at && *j.completed_at < *cutoff;
}

std::string below(int64_t instant) { return "(" + format_i64_decimal(instant); }

// The ids of one page of a score range of `index`, lowest first.
Result<std::vector<std::string>> range_page(RedisLease& conn, const std::string& index, int64_t instant,
                                            int64_t offset) {
  return read_members(conn, {"ZRANGEBYSCORE", index, "-inf", below(instant), "LIMIT", format_i64_decimal(offset),
                             format_i64_decimal(kPurgeBatchRows)});
}

// The archived documents of `ids`, in order; none where missing.
Result<std::vector<std::optional<Job>>> archived_docs(RedisLease& conn, const RedisKeys& k,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const std::string& id : ids) doc_keys.push_back(k.archived(id));
  auto docs = read_documents(conn, doc_keys);
  if (!docs) return fail(std::move(docs.error()));
  return decode_documents<Job>(*docs, false);
}

// One reply per command of a read pipeline, each an array of texts.
Result<std::vector<std::vector<std::string>>> member_lists(RedisLease& conn, const std::vector<RedisCommand>& cmds) {
  std::vector<std::vector<std::string>> out;
  if (cmds.empty()) return out;
  auto replies = conn.pipeline(cmds);
  if (!replies) return fail(redis_core_error(replies.error()));
  for (RedisReply& r : *replies) {
    if (auto refused = r.check(); !refused) return fail(redis_core_error(refused.error()));
    out.push_back(reply_members(r));
  }
  return out;
}

// Deletes `jobs` (as read from the archive, at most kPurgeStepJobs) in one
// step; the number whose document this step deleted.
Result<uint64_t> purge_archived_step(const RedisStorage& store, RedisLease& conn, std::span<const Job> jobs,
                                     bool drop_history) {
  if (jobs.empty()) return 0;
  const RedisKeys& k = store.keys();
  const size_t per_job = drop_history ? 5 : 3;
  std::vector<RedisCommand> reads;
  for (const Job& j : jobs) {
    reads.push_back({"SMEMBERS", k.job_depends_on(j.id)});
    reads.push_back({"SMEMBERS", k.job_dependents(j.id)});
    reads.push_back({"LRANGE", k.make_key({"replay", "by_original", j.id}), "0", "-1"});
    if (drop_history) {
      reads.push_back({"ZRANGE", k.make_key({"logs", "by_job", j.id}), "0", "-1"});
      reads.push_back({"ZRANGE", k.make_key({"metrics", "by_job", j.id}), "0", "-1"});
    }
  }
  auto lists = member_lists(conn, reads);
  if (!lists) return fail(std::move(lists.error()));
  std::vector<RedisCommand> tx;
  std::vector<size_t> deletes;
  for (size_t n = 0; n < jobs.size(); ++n) {
    const Job& j = jobs[n];
    const auto* related = &(*lists)[n * per_job];
    deletes.push_back(tx.size());
    tx.push_back({"DEL", k.archived(j.id)});
    tx.push_back({"SREM", k.archived_status_set(j.status), j.id});
    tx.push_back({"SREM", k.archived_by_queue(j.queue), j.id});
    tx.push_back({"ZREM", k.archived_all(), j.id});
    tx.push_back({"ZREM", k.archived_namespace_key(j.ns), j.id});
    tx.push_back({"ZREM", k.archived_expiry(), j.id});
    for (const std::string& p : related[0]) tx.push_back({"SREM", k.job_dependents(p), j.id});
    for (const std::string& d : related[1]) tx.push_back({"SREM", k.job_depends_on(d), j.id});
    if (!related[1].empty()) {
      const ScriptArgs args = packed(
          ReleaseForgottenCall{.prefix = k.prefix(), .id = j.id, .now = now_unix_ms(), .dependents = related[1]});
      RedisCommand release = {"EVAL", ReleaseForgottenCall::script().text(), "0"};
      release.insert(release.end(), args.args().begin(), args.args().end());
      tx.push_back(std::move(release));
    }
    tx.push_back({"DEL", k.job_depends_on(j.id), k.job_dependents(j.id)});
    for (const std::string& r : related[2]) tx.push_back({"DEL", k.make_key({"replay", r})});
    tx.push_back({"DEL", k.make_key({"replay", "by_original", j.id})});
    if (!drop_history) continue;
    tx.push_back({"DEL", k.job_errors(j.id)});
    tx.push_back({"ZREM", k.jobs_with_errors(), j.id});
    for (const std::string& l : related[3]) {
      tx.push_back({"DEL", k.make_key({"log", l})});
      tx.push_back({"ZREM", k.make_key({"logs", "all"}), l});
    }
    tx.push_back({"DEL", k.make_key({"logs", "by_job", j.id})});
    for (const std::string& m : related[4]) {
      tx.push_back({"DEL", k.make_key({"metric", m})});
      tx.push_back({"ZREM", k.make_key({"metrics", "all"}), m});
      tx.push_back({"ZREM", k.make_key({"metrics", "by_task", j.task_name}), m});
    }
    tx.push_back({"DEL", k.make_key({"metrics", "by_job", j.id})});
  }
  auto exec = run_multi(store, conn, tx, {});
  if (!exec) return fail(std::move(exec.error()));
  if (!*exec || !(*exec)->is_array() || (*exec)->size() != tx.size()) {
    return fail(CoreError::redis("unexpected reply: the purge step answered another count"));
  }
  uint64_t deleted = 0;
  std::vector<Job> keyed;
  for (size_t n = 0; n < jobs.size(); ++n) {
    if ((*exec)->at(deletes[n]).integer() != 1) continue;
    ++deleted;
    if (jobs[n].unique_key) keyed.push_back(jobs[n]);
  }
  if (auto released = release_unique_keys(conn, k, keyed); !released) return fail(std::move(released.error()));
  return deleted;
}

// Deletes `jobs` in steps of at most kPurgeStepJobs; the number whose
// document these steps deleted. A failing step ends the call; the steps
// before it stay done.
Result<uint64_t> purge_archived_jobs(const RedisStorage& store, RedisLease& conn, const std::vector<Job>& jobs,
                                     bool drop_history) {
  uint64_t deleted = 0;
  for (size_t from = 0; from < jobs.size(); from += kPurgeStepJobs) {
    const std::span<const Job> step(jobs.data() + from, std::min(kPurgeStepJobs, jobs.size() - from));
    auto n = purge_archived_step(store, conn, step, drop_history);
    if (!n) return fail(std::move(n.error()));
    deleted += *n;
  }
  return deleted;
}

// The one-page-per-call backfill of `index` from archived:all; `entries`
// turns the page's loaded jobs (with their archived:all scores) into the
// writes that enter them.
struct ArchiveBackfill {
  std::string marker;
  std::string cursor;
  std::function<void(const Job&, const std::string& score, std::vector<RedisCommand>&)> enter;
};

Result<void> backfill_page(const RedisStorage& store, RedisLease& conn, const ArchiveBackfill& b) {
  const RedisKeys& k = store.keys();
  auto index_page = [&](const std::vector<std::string>& ids, const std::vector<std::string>& scores,
                        std::vector<RedisCommand>& writes) -> Result<void> {
    auto docs = archived_docs(conn, k, ids);
    if (!docs) return fail(std::move(docs.error()));
    for (size_t i = 0; i < ids.size(); ++i) {
      if ((*docs)[i]) b.enter(*(*docs)[i], scores[i], writes);
    }
    return {};
  };
  return backfill_step(conn, k.archived_all(), b.marker, b.cursor, index_page);
}

ArchiveBackfill expiry_backfill(const RedisKeys& k) {
  return {k.make_key({"archived", "expiry", "backfilled"}), k.make_key({"archived", "expiry", "cursor"}),
          [&k](const Job& j, const std::string&, std::vector<RedisCommand>& out) {
            if (auto end = lifetime_end(j)) out.push_back({"ZADD", k.archived_expiry(), format_i64_decimal(*end), j.id});
          }};
}

ArchiveBackfill namespace_backfill(const RedisKeys& k) {
  return {k.make_key({"archived", "by_ns", "backfilled"}), k.make_key({"archived", "by_ns", "cursor"}),
          [&k](const Job& j, const std::string& score, std::vector<RedisCommand>& out) {
            out.push_back({"ZADD", k.archived_namespace_key(j.ns), score, j.id});
          }};
}

// The end of an archive page: the index entries of `fixes` sent (entries
// without a document dropped, stale scores moved), then the jobs of `due`
// purged. The jobs it deleted.
Result<uint64_t> settle_archive_page(const RedisStorage& store, RedisLease& conn, const std::vector<RedisCommand>& fixes,
                                     const std::vector<Job>& due) {
  if (!fixes.empty()) {
    auto sent = conn.pipeline(fixes);
    if (!sent) return fail(redis_core_error(sent.error()));
  }
  return purge_archived_jobs(store, conn, due, false);
}

// What a purge pass does with one member `id` of its index, whose document
// is `job` (none when gone): adds the job to `due`, or an index fix to
// `fixes`, or answers true to keep the member where it is.
using ArchiveMemberRule = std::function<bool(const std::string& id, const std::optional<Job>& job,
                                             std::vector<Job>& due, std::vector<RedisCommand>& fixes)>;

// A purge pass over the members of `index` scored up to `instant`, a page
// at a time, each page's members sorted by `rule` and then settled; the
// members kept are stepped over by the offset of the next page. The jobs
// deleted.
Result<uint64_t> purge_archive_pass(const RedisStorage& store, RedisLease& conn, const std::string& index,
                                    int64_t instant, const ArchiveMemberRule& rule) {
  uint64_t deleted = 0;
  int64_t kept = 0;
  auto swept = purge_in_batches([&]() -> Result<uint64_t> {
    auto ids = range_page(conn, index, instant, kept);
    if (!ids) return fail(std::move(ids.error()));
    auto docs = archived_docs(conn, store.keys(), *ids);
    if (!docs) return fail(std::move(docs.error()));
    std::vector<Job> due;
    std::vector<RedisCommand> fixes;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (rule((*ids)[i], (*docs)[i], due, fixes)) ++kept;
    }
    auto n = settle_archive_page(store, conn, fixes, due);
    if (!n) return fail(std::move(n.error()));
    deleted += *n;
    return ids->size();
  });
  if (!swept) return fail(std::move(swept.error()));
  return deleted;
}

// The lifetime pass: the expired members of archived:expiry. None is kept:
// each leaves the range, purged, dropped, or moved to the true end of its
// lifetime when the index was stale.
Result<uint64_t> purge_expired(const RedisStorage& store, RedisLease& conn, int64_t now) {
  const RedisKeys& k = store.keys();
  return purge_archive_pass(store, conn, k.archived_expiry(), now,
                            [&](const std::string& id, const std::optional<Job>& job, std::vector<Job>& due,
                                std::vector<RedisCommand>& fixes) {
                              if (job && lifetime_due(*job, now)) {
                                due.push_back(*job);
                              } else if (OptMs end = job ? lifetime_end(*job) : std::nullopt) {
                                fixes.push_back({"ZADD", k.archived_expiry(), format_i64_decimal(*end), id});
                              } else {
                                fixes.push_back({"ZREM", k.archived_expiry(), id});
                              }
                              return false;
                            });
}

// The window pass: archived:all below the cutoff; the jobs neither due nor
// gone are kept.
Result<uint64_t> purge_before(const RedisStorage& store, RedisLease& conn, int64_t cutoff, int64_t now) {
  const RedisKeys& k = store.keys();
  return purge_archive_pass(store, conn, k.archived_all(), cutoff,
                            [&](const std::string& id, const std::optional<Job>& job, std::vector<Job>& due,
                                std::vector<RedisCommand>& fixes) {
                              if (!job) {
                                fixes.push_back({"ZREM", k.archived_all(), id});
                              } else if (window_due(*job, cutoff) || lifetime_due(*job, now)) {
                                due.push_back(*job);
                              } else {
                                return true;
                              }
                              return false;
                            });
}

// Error-history entries failed strictly before `cutoff`, over the histories
// jobs:with_errors holds with something that old (unreadable entries are
// not counted).
Result<uint64_t> count_job_errors_before(const RedisStorage& store, RedisLease& conn, int64_t cutoff) {
  const RedisKeys& k = store.keys();
  auto ids = read_members(conn, {"ZRANGEBYSCORE", k.jobs_with_errors(), "-inf", below(cutoff)});
  if (!ids) return fail(std::move(ids.error()));
  uint64_t old = 0;
  for (size_t from = 0; from < ids->size(); from += kRedisReadChunk) {
    std::vector<RedisCommand> reads;
    for (size_t i = from; i < std::min(ids->size(), from + kRedisReadChunk); ++i) {
      reads.push_back({"LRANGE", k.job_errors((*ids)[i]), "0", "-1"});
    }
    auto lists = member_lists(conn, reads);
    if (!lists) return fail(std::move(lists.error()));
    for (const auto& list : *lists) {
      for (const std::string& doc : list) {
        auto e = read_record<JobError>(doc);
        if (e && e->failed_at < cutoff) ++old;
      }
    }
  }
  return old;
}

}  // namespace

Result<uint64_t> RedisStorage::purge_completed(int64_t cutoff) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t deleted = 0;
  const RedisCommand archived_complete = {"SSCAN", keys_.archived_status_set(JobStatus::Complete), "", "COUNT",
                                          format_i64_decimal(kPurgeBatchRows)};
  auto walked = scan_pages(*conn, archived_complete, [&](std::vector<std::string> ids) -> Result<void> {
    for (size_t from = 0; from < ids.size(); from += static_cast<size_t>(kPurgeBatchRows)) {
      const std::vector<std::string> chunk(
          ids.begin() + static_cast<std::ptrdiff_t>(from),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + static_cast<size_t>(kPurgeBatchRows))));
      auto docs = archived_docs(*conn, keys_, chunk);
      if (!docs) return fail(std::move(docs.error()));
      std::vector<Job> due;
      for (auto& job : *docs) {
        if (job && job->status == JobStatus::Complete && job->completed_at && *job->completed_at < cutoff) {
          due.push_back(std::move(*job));
        }
      }
      auto n = purge_archived_jobs(*this, *conn, due, true);
      if (!n) return fail(std::move(n.error()));
      deleted += *n;
    }
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return deleted;
}

namespace {

// Entries of the held index one retention pass looks at most.
constexpr int64_t kHeldPage = 1000;

// The held index (hold_ready.lua) without the entries whose hold has ended
// or whose job is no longer pending (a cancellation cut part way, a job a
// purge or another call ended meanwhile), a page of the oldest at a time.
// A job only leaves the pending set for good, so an entry read not pending
// is never wanted again.
Result<void> prune_held(const RedisKeys& k, RedisLease& conn, int64_t now) {
  const std::string held = k.jobs_held();
  auto ended = conn.command({"ZREMRANGEBYSCORE", held, "-inf", format_i64_decimal(now)});
  if (!ended) return fail(redis_core_error(ended.error()));
  if (auto refused = ended->check(); !refused) return fail(redis_core_error(refused.error()));
  auto ids = read_members(conn, {"ZRANGE", held, "0", format_i64_decimal(kHeldPage - 1)});
  if (!ids) return fail(std::move(ids.error()));
  if (ids->empty()) return {};
  RedisCommand ask{"SMISMEMBER", k.status_set(JobStatus::Pending)};
  ask.insert(ask.end(), ids->begin(), ids->end());
  auto pending = conn.command(ask);
  if (!pending) return fail(redis_core_error(pending.error()));
  if (auto refused = pending->check(); !refused) return fail(redis_core_error(refused.error()));
  if (!pending->is_array() || pending->size() != ids->size()) {
    return fail(CoreError::redis("unexpected reply: SMISMEMBER answered no flag per id"));
  }
  RedisCommand gone{"ZREM", held};
  for (size_t i = 0; i < ids->size(); ++i) {
    if (pending->at(i).integer() == 0) gone.push_back((*ids)[i]);
  }
  if (gone.size() == 2) return {};
  auto removed = conn.command(gone);
  if (!removed) return fail(redis_core_error(removed.error()));
  if (auto refused = removed->check(); !refused) return fail(redis_core_error(refused.error()));
  return {};
}

}  // namespace

Result<uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<int64_t> cutoff) const {
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (auto pruned = prune_held(keys_, *conn, now); !pruned) return fail(std::move(pruned.error()));
  if (auto kept = keep_up_keyspace(false); !kept) return fail(std::move(kept.error()));
  if (auto r = backfill_page(*this, *conn, expiry_backfill(keys_)); !r) return fail(std::move(r.error()));
  auto expired = purge_expired(*this, *conn, now);
  if (!expired) return expired;
  if (!cutoff) return expired;
  auto old = purge_before(*this, *conn, *cutoff, now);
  if (!old) return old;
  return *expired + *old;
}

// archived:all in completion order, jobs without a completion time (the
// lowest score) left out; a job with a lifetime of its own sits in
// archived:expiry as well and is looked past.
Result<std::optional<int64_t>> RedisStorage::oldest_archived_by_window() const {
  // The first job nearly always answers: a short first page, longer ones
  // after it.
  constexpr int64_t kFirstPage = 16;
  constexpr int64_t kPage = 500;
  constexpr int64_t kLookedPastAtMost = 2000;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string above_none = "(" + format_i64_decimal(std::numeric_limits<int64_t>::min());
  for (int64_t offset = 0, size = kFirstPage; offset < kLookedPastAtMost; offset += size, size = kPage) {
    auto page = conn->command({"ZRANGEBYSCORE", keys_.archived_all(), above_none, "+inf", "WITHSCORES", "LIMIT",
                               format_i64_decimal(offset), format_i64_decimal(size)});
    if (!page) return fail(redis_core_error(page.error()));
    if (auto refused = page->check(); !refused) return fail(redis_core_error(refused.error()));
    const size_t jobs = page->size() / 2;
    if (jobs == 0) return std::optional<int64_t>();
    std::vector<RedisCommand> lifetimes;
    lifetimes.reserve(jobs);
    for (size_t i = 0; i < jobs; ++i) {
      lifetimes.push_back({"ZSCORE", keys_.archived_expiry(), std::string(page->at(2 * i).text())});
    }
    auto own = conn->pipeline(lifetimes);
    if (!own) return fail(redis_core_error(own.error()));
    for (size_t i = 0; i < jobs; ++i) {
      if (auto refused = (*own)[i].check(); !refused) return fail(redis_core_error(refused.error()));
      if (!(*own)[i].is_nil()) continue;
      const std::string score(page->at(2 * i + 1).text());
      return std::optional<int64_t>(static_cast<int64_t>(std::strtod(score.c_str(), nullptr)));
    }
    if (static_cast<int64_t>(jobs) < size) return std::optional<int64_t>();
  }
  return std::optional<int64_t>();
}

Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>& ns, int64_t cap) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (auto r = backfill_page(*this, *conn, namespace_backfill(keys_)); !r) return fail(std::move(r.error()));
  const std::string index = keys_.archived_namespace_key(ns);
  return trim_sorted_index(*conn, index, cap, [&](const std::vector<std::string>& ids) -> Result<uint64_t> {
    auto docs = archived_docs(*conn, keys_, ids);
    if (!docs) return fail(std::move(docs.error()));
    std::vector<Job> oldest;
    std::vector<RedisCommand> gone;
    for (size_t i = 0; i < ids.size(); ++i) {
      if ((*docs)[i]) {
        oldest.push_back(std::move(*(*docs)[i]));
      } else {
        gone.push_back({"ZREM", index, ids[i]});
      }
    }
    return settle_archive_page(*this, *conn, gone, oldest);
  });
}

Result<uint64_t> RedisStorage::count_archived_older_than(std::optional<int64_t> cutoff, int64_t now) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::set<std::string> seen;
  uint64_t due = 0;
  auto count_range = [&](const std::string& index, int64_t instant) -> Result<void> {
    for (int64_t offset = 0;; offset += kPurgeBatchRows) {
      auto ids = range_page(*conn, index, instant, offset);
      if (!ids) return fail(std::move(ids.error()));
      std::vector<std::string> fresh;
      for (const std::string& id : *ids) {
        if (seen.insert(id).second) fresh.push_back(id);
      }
      auto docs = archived_docs(*conn, keys_, fresh);
      if (!docs) return fail(std::move(docs.error()));
      for (const auto& job : *docs) {
        if (job && (lifetime_due(*job, now) || window_due(*job, cutoff))) ++due;
      }
      if (static_cast<int64_t>(ids->size()) < kPurgeBatchRows) return {};
    }
  };
  if (auto r = count_range(keys_.archived_expiry(), now); !r) return fail(std::move(r.error()));
  if (cutoff) {
    if (auto r = count_range(keys_.archived_all(), *cutoff); !r) return fail(std::move(r.error()));
  }
  return due;
}

Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const {
  RetentionCounts out;
  auto archived = count_archived_older_than(cutoffs.archived_jobs, now);
  if (!archived) return fail(std::move(archived.error()));
  out.archived_jobs = static_cast<int64_t>(*archived);
  auto dead = count_dead_older_than(cutoffs.dead_letter, now);
  if (!dead) return fail(std::move(dead.error()));
  out.dead_letter = static_cast<int64_t>(*dead);
  if (cutoffs.task_logs) {
    auto logs = count_task_logs_older_than(*cutoffs.task_logs);
    if (!logs) return fail(std::move(logs.error()));
    out.task_logs = static_cast<int64_t>(*logs);
  }
  if (cutoffs.task_metrics) {
    auto metrics = count_metrics_older_than(*cutoffs.task_metrics);
    if (!metrics) return fail(std::move(metrics.error()));
    out.task_metrics = static_cast<int64_t>(*metrics);
  }
  if (cutoffs.job_errors) {
    auto conn = acquire_connection();
    if (!conn) return fail(std::move(conn.error()));
    auto errors = count_job_errors_before(*this, *conn, *cutoffs.job_errors);
    if (!errors) return fail(std::move(errors.error()));
    out.job_errors = static_cast<int64_t>(*errors);
  }
  return out;
}

}  // namespace tarvon
