// Claiming due jobs on the SQL stores: the SQL of each step of the claim loop
// (core/storage/claim_loop.h). A queue's step is one write transaction of
// the store, whose due-job select each dialect renders with its own locking:
// it reads the candidates in dispatch order, writes each one's verdict, and
// claims the taken ones together with their execution claims. The put-back
// is one more transaction.
#include "core/storage/sqlstore/sql_store.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base/log.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/catalog_kept.h"
#include "core/sql/render.h"
#include "core/sql/delete_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/claim_loop.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon::sqlstore {
namespace {

namespace road = sqlstore;

// Claims `ids` (in dispatch order) at `now`: on PostgreSQL one guarded
// UPDATE, one read of the rows it made running and one insert of their
// execution claims per chunk, instead of three round trips per job. The
// claimed jobs come back in the order of `ids`, their epochs aligned with
// them; an id the guarded UPDATE did not take is left out.
Result<void> claim_ids(SqlSession& c, const std::vector<std::string>& ids, int64_t now,
                       const std::optional<std::string>& owner, ClaimedJobs& out) {
  std::unordered_map<std::string, Job> running;
  for (const auto& chunk : sql::id_chunks(ids)) {
    // SQLite takes the ids one at a time: its planner, without statistics,
    // answers "id IN (...) AND status = ?" from the status index, walking
    // every job of that status, where the by-id form looks each job up by
    // its key from a statement it keeps prepared; and a statement there is
    // a call in the process, not a round trip. The by-id claim answers the
    // claimed row itself, so the job is found once. A single id takes the
    // by-id form on PostgreSQL too.
    if (c.dialect() != db::Dialect::Postgres || chunk.size() == 1) {
      for (const std::string& id : chunk) {
        auto job = road::query_job(c, sql::kept_jobs_claim_returning_update(id, now, c.dialect()));
        if (!job) return fail(std::move(job.error()));
        if (!*job) continue;
        running.emplace(id, std::move(**job));
      }
      continue;
    }
    auto changed = road::exec(c, sql::jobs_claim_by_ids_update(chunk, now));
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) continue;
    auto jobs = road::query_jobs(c, sql::jobs_claimed_by_ids_select(chunk, now));
    if (!jobs) return fail(std::move(jobs.error()));
    // A job made running but not read back would have no dispatcher: fail,
    // and the transaction rolls the claim back.
    if (static_cast<int64_t>(jobs->size()) != *changed) {
      return fail(CoreError::storage("claimed " + std::to_string(*changed) + " jobs but read back " +
                                     std::to_string(jobs->size())));
    }
    for (Job& job : *jobs) {
      std::string id = job.id;
      running.emplace(std::move(id), std::move(job));
    }
  }
  std::vector<std::string> claimed_ids;
  claimed_ids.reserve(running.size());
  for (const std::string& id : ids) {
    auto found = running.find(id);
    if (found == running.end()) continue;
    claimed_ids.push_back(id);
    out.claimed.push_back(std::move(found->second));
  }
  if (!owner) return {};
  auto epochs = SqlStore::insert_execution_claims(c, claimed_ids, *owner, now);
  if (!epochs) return fail(std::move(epochs.error()));
  for (auto& epoch : *epochs) out.epochs.push_back(epoch);
  return {};
}

// The queue's tasks that have pending jobs not blocked in the scope, in
// the database's order of names: one seek of idx_jobs_task_ready per task,
// past the whole range of each, however many jobs it holds.
Result<std::vector<std::string>> queue_tasks(SqlSession& c, const std::string& queue,
                                             const std::optional<std::string>& ns) {
  std::vector<std::string> tasks;
  std::optional<std::string> after;
  for (;;) {
    auto next = road::query_texts(c, sql::jobs_ready_task_after_select(queue, ns, after));
    if (!next) return fail(std::move(next.error()));
    if (next->empty()) return tasks;
    after = next->front();
    tasks.push_back(std::move(next->front()));
  }
}

// A due job as a task's read gives it: enough to place it in the queue's
// dispatch order.
struct TaskDue {
  std::string id;
  int32_t priority = 0;
  int64_t scheduled_at = 0;
};

// The first `window` candidates of a queue whose claim leaves tasks out,
// when one of them has jobs there.
struct AcrossTasks {
  // In dispatch order, at most `window`.
  std::vector<std::string> ids;
  // The tasks' reads held no more than these: the queue has no further
  // candidate.
  bool last = false;
};

// The candidates of a queue read task by task, each task that may run in
// its own range of idx_jobs_task_ready, so that no job of a task left out
// is read: the cost grows with the number of tasks, not with the jobs of
// the held ones. nullopt when no task of the queue is left out: the plain
// select then reads no job it must pass over.
//
// Each task yields its first `window` candidates; together they hold the
// queue's first `window`, chosen here by priority and due time, ties by id.
// The jobs_due_by_ids_select that reads the chosen ones puts them in the
// database's own dispatch order (on SQLite the rowid breaks ties) and, on
// PostgreSQL, locks them.
Result<std::optional<AcrossTasks>> due_across_tasks(SqlSession& c, const QueueClaim& ask, int64_t now,
                                                    const std::optional<std::string>& ns,
                                                    const sql::IdList& excluded_tasks, int64_t window) {
  auto tasks = queue_tasks(c, ask.queue, ns);
  if (!tasks) return fail(std::move(tasks.error()));
  auto left_out = [&](const std::string& task) {
    return std::binary_search(excluded_tasks.begin(), excluded_tasks.end(), task);
  };
  if (std::none_of(tasks->begin(), tasks->end(), left_out)) return std::optional<AcrossTasks>();
  std::vector<TaskDue> due;
  for (const std::string& task : *tasks) {
    if (left_out(task)) continue;
    auto read = road::query(c, sql::jobs_task_due_select(ask.queue, task, now, ns, ask.newest_first, window),
                            [&](const sql::RowView& row) -> Result<void> {
                              auto id = row.text_at(0);
                              if (!id) return fail(std::move(id.error()));
                              auto priority = row.int32_at(1);
                              if (!priority) return fail(std::move(priority.error()));
                              auto at = row.int64_at(2);
                              if (!at) return fail(std::move(at.error()));
                              due.push_back({std::move(*id), *priority, *at});
                              return {};
                            });
    if (!read) return fail(std::move(read.error()));
  }
  auto before = [newest = ask.newest_first](const TaskDue& a, const TaskDue& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.scheduled_at != b.scheduled_at) return newest ? a.scheduled_at > b.scheduled_at : a.scheduled_at < b.scheduled_at;
    return newest ? a.id > b.id : a.id < b.id;
  };
  const auto first = static_cast<size_t>(std::min<int64_t>(window, static_cast<int64_t>(due.size())));
  std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(first), due.end(), before);
  AcrossTasks out;
  out.last = static_cast<int64_t>(due.size()) < window;
  out.ids.reserve(first);
  for (size_t i = 0; i < first; ++i) out.ids.push_back(std::move(due[i].id));
  return std::optional<AcrossTasks>(std::move(out));
}

// The candidates a step reads after its first window, while it still
// wants jobs and has passed over fewer than kClaimExpiredPerStep.
constexpr int64_t kReadOnCandidates = kSingleClaimCandidates;

// One queue's step inside its transaction: the candidates in dispatch order,
// each given classify_candidate's verdict, until `ask.wanted` are taken;
// then the taken ones are claimed together, each with its execution claim
// when there is an owner. Candidates past the last one needed are never
// read.
//
// The select reads only jobs not blocked on a dependency, so what it
// returns is either runnable or expired (or, rarely, found waiting after
// all: see CandidateVerdict::Block). A window that ended short of `wanted`
// because it held expired or waiting jobs is followed by the next one: the
// jobs passed over are ended, or marked blocked, inside this transaction
// and leave the select, so the next window starts past them. The windows
// stop once the step has passed over kClaimExpiredPerStep jobs, so that
// one step's cost stays bounded; what it ended is reported, and the next
// round goes on from there.
//
// Counting a collected candidate toward `wanted` before its UPDATE is sound:
// the due select returned it pending, and nothing else can change it before
// this transaction ends. On SQLite the write transaction (BEGIN IMMEDIATE)
// shuts every other writer out; on PostgreSQL the select's FOR UPDATE SKIP
// LOCKED holds the row locked by this transaction, and another claimer skips
// it. Nor can this walk's own expiry cascade reach it: the cascade cancels
// dependents of the expired jobs, and a dependent is blocked until that job
// completes, so it is never a candidate. The UPDATE stays guarded all the
// same; an id it does not take is simply not claimed.
//
// Its transaction is opened as a claim's (WriteLock::Claim): on PostgreSQL
// with sorts off, so that the due select reads its claim index in order
// whatever statistics the planner holds.
Result<ClaimedJobs> claim_queue_tx(SqlSession& c, const QueueClaim& ask, int64_t now,
                                   const std::optional<std::string>& ns, const std::optional<std::string>& owner,
                                   const sql::IdList& excluded_tasks) {
  if (auto open = c.require_transaction("claim_queue_tx"); !open) return fail(std::move(open.error()));
  ClaimedJobs out;
  int64_t window = ask.candidates;
  int64_t passed_over = 0;
  while (static_cast<int64_t>(out.claimed.size()) < ask.wanted && window > 0) {
    const int64_t wanted = ask.wanted - static_cast<int64_t>(out.claimed.size());
    std::vector<std::string> take;
    std::vector<std::string> expire;
    std::vector<std::string> block;
    int64_t read = 0;
    auto visit = [&](const road::DueCandidate& due) -> Result<bool> {
      ++read;
      ClaimCandidate candidate{.expires_at = due.expires_at};
      CandidateVerdict verdict = classify_candidate(candidate, now);
      if (verdict == CandidateVerdict::Take && due.has_deps) {
        auto waiting = SqlStore::waiting_among(c, {due.id});
        if (!waiting) return fail(std::move(waiting.error()));
        candidate.dependencies_complete = waiting->empty();
        verdict = classify_candidate(candidate, now);
      }
      switch (verdict) {
        case CandidateVerdict::Expire:
          expire.push_back(due.id);
          return ++passed_over < kClaimExpiredPerStep;
        case CandidateVerdict::Block:
          block.push_back(due.id);
          return ++passed_over < kClaimExpiredPerStep;
        case CandidateVerdict::Take:
          take.push_back(due.id);
          return static_cast<int64_t>(take.size()) < wanted;
      }
      return true;
    };
    // With tasks left out, the candidates are chosen task by task (or by
    // the plain select, when none of the queue's tasks is left out); the
    // chosen ones are read in one statement rendered for the call.
    std::optional<AcrossTasks> across;
    if (!excluded_tasks.empty()) {
      auto chosen = due_across_tasks(c, ask, now, ns, excluded_tasks, window);
      if (!chosen) return fail(std::move(chosen.error()));
      across = std::move(*chosen);
    }
    if (!across) {
      auto walked = road::for_each_due_candidate(
          c, sql::kept_jobs_due_select(ask.queue, now, ns, ask.newest_first, window, c.dialect()), visit);
      if (!walked) return fail(std::move(walked.error()));
    } else if (!across->ids.empty()) {
      sql::Rendered r = sql::render(sql::jobs_due_by_ids_select(across->ids, now, ask.newest_first), c.dialect());
      auto walked = road::for_each_due_candidate(c, {r.sql, std::move(r.binds), r.cacheable}, visit);
      if (!walked) return fail(std::move(walked.error()));
    }
    auto expired = SqlStore::expire_pending_tx(c, expire, now);
    if (!expired) return fail(std::move(expired.error()));
    for (Job& job : *expired) out.expired.push_back(std::move(job));
    if (auto r = SqlStore::mark_blocked(c, block); !r) return fail(std::move(r.error()));
    if (auto r = claim_ids(c, take, now, owner, out); !r) return fail(std::move(r.error()));
    // A window read short holds the last of the queue's candidates.
    if (read < window || (across && across->last)) break;
    window = std::min(kReadOnCandidates, kClaimExpiredPerStep - passed_over);
  }
  return out;
}

// Puts jobs this call claimed back to pending, with the execution claims it
// took for them.
Result<void> put_back_tx(SqlSession& c, const ClaimedJobs& got) {
  if (auto open = c.require_transaction("put_back_tx"); !open) return fail(std::move(open.error()));
  for (size_t i = 0; i < got.claimed.size(); ++i) {
    const std::string& id = got.claimed[i].id;
    if (auto r = road::exec(c, sql::jobs_unclaim_update(id)); !r) return fail(std::move(r.error()));
    if (i >= got.epochs.size() || !got.epochs[i]) continue;
    if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
  }
  return {};
}

// The claims a queue's step wrote before its COMMIT, by job: the epoch of
// each claim it took.
using WrittenClaims = std::vector<std::pair<std::string, int64_t>>;

// Puts back the jobs of a step whose COMMIT failed, as far as it committed
// after all: a connection lost on the COMMIT leaves unknown whether the
// server committed it. Each job goes back to pending only while `owner`
// still holds its claim at the epoch the step drew, so the jobs of a step
// that did roll back, and any claimed by someone else since, stay as they
// are.
Result<void> put_back_unanswered_tx(SqlSession& c, const std::string& owner, const WrittenClaims& written) {
  if (auto open = c.require_transaction("put_back_unanswered_tx"); !open) return fail(std::move(open.error()));
  namespace ec = sql::col::execution_claims;
  for (const auto& [id, epoch] : written) {
    sql::Delete ours;
    ours.table = sql::Table::execution_claims;
    ours.where = sql::and_chain({sql::eq(ec::job_id, sql::Bind::text(id)), sql::eq(ec::worker_id, sql::Bind::text(owner)),
                                 sql::eq(ec::epoch, sql::Bind::int64(epoch))});
    auto dropped = road::exec(c, ours);
    if (!dropped) return fail(std::move(dropped.error()));
    if (*dropped == 0) continue;
    if (auto r = road::exec(c, sql::jobs_unclaim_update(id)); !r) return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace
}  // namespace tarvon::sqlstore

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage";

Result<void> put_back_lost_commit(const SqlStore& store, const SqlStore::LostClaimCommit& lost) {
  return store.with_immediate_transaction(
      [&](SqlSession& c) { return sqlstore::put_back_unanswered_tx(c, lost.owner, lost.written); });
}

// The claim loop's step for one queue: one immediate write transaction.
// When its COMMIT fails, the claims it wrote are put back as far as they
// were committed after all: otherwise the jobs of a commit whose answer was
// lost would stay running under an owner that is alive (so never an
// orphan) and never dispatched them. A put-back that fails too (the store
// went away with the answer) is kept and tried again before later claims.
auto queue_step(const SqlStore& store, int64_t now, const std::optional<std::string>& ns,
                const std::optional<std::string>& owner, const sql::IdList& excluded_tasks) {
  return [&store, now, &ns, &owner, &excluded_tasks](const QueueClaim& ask) -> Result<ClaimedJobs> {
    sqlstore::WrittenClaims written;
    auto claimed = store.with_write_transaction(WriteLock::Claim, [&](SqlSession& c) -> Result<ClaimedJobs> {
      auto out = sqlstore::claim_queue_tx(c, ask, now, ns, owner, excluded_tasks);
      if (!out) return out;
      for (size_t i = 0; i < out->claimed.size() && i < out->epochs.size(); ++i) {
        if (out->epochs[i]) written.emplace_back(out->claimed[i].id, *out->epochs[i]);
      }
      return out;
    });
    if (claimed || written.empty()) return claimed;
    SqlStore::LostClaimCommit lost{*owner, std::move(written)};
    if (auto put = put_back_lost_commit(store, lost); !put) {
      store.unanswered_claims().keep(std::move(lost), put.error(), kLogTarget);
    }
    return claimed;
  };
}

// The lost commits kept earlier, tried again before a claim.
void retry_lost_commits(const SqlStore& store) {
  store.unanswered_claims().retry([&](const SqlStore::LostClaimCommit& lost) { return put_back_lost_commit(store, lost); },
                                  kLogTarget);
}

}  // namespace

// Each queue's step in one immediate write transaction of the store, and
// the put-back in one more.
Result<ClaimedJobs> SqlStore::claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                             const std::optional<std::string>& ns, uint32_t batch,
                                             const ClaimOptions& options,
                                             const std::optional<std::string>& owner) const {
  retry_lost_commits(*this);
  auto put_back = [&](const ClaimedJobs& claimed) {
    return with_immediate_transaction([&](SqlSession& c) { return sqlstore::put_back_tx(c, claimed); });
  };
  const sql::IdList excluded = sorted_excluded_tasks(options);
  return claim_across_queues(queues, batch, options.lifo_queues, queue_step(*this, now, ns, owner, excluded),
                             put_back, kLogTarget);
}

Result<ClaimedJob> SqlStore::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                   const std::optional<std::string>& ns, const ClaimOptions& options,
                                                   const std::optional<std::string>& owner) const {
  retry_lost_commits(*this);
  const sql::IdList excluded = sorted_excluded_tasks(options);
  return claim_first_across_queues(queues, options.lifo_queues, queue_step(*this, now, ns, owner, excluded));
}

}  // namespace tarvon
