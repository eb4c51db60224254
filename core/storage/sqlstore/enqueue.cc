// Plain and batch enqueue on a SQL store: the transaction bodies and the
// operations that build the jobs, run the bodies and hand the jobs back.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/storage/build_job.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/catalog_store.h"
#include "core/sql/insert_rows.h"
#include "core/sql/job_insert_rows.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/unique_key_held.h"
#include "core/base/clock.h"
#include "core/base/log.h"

namespace tarvon {
namespace {

// A batch this large may change what the PostgreSQL planner should know of
// the jobs table: a claim planned on the statistics of a much smaller table
// reads every pending row (autovacuum catches up only after its nap, a
// minute by default).
constexpr size_t kAnalyzeBatch = 1000;

// After a committed batch of `rows` jobs on PostgreSQL: the table's
// statistics are refreshed when the batch is more than a quarter of the
// rows the planner believes the table holds (none, when never analysed).
// Best effort: the jobs are in; a failure is logged.
void refresh_statistics(SqlSession& c, size_t rows) {
  if (c.dialect() != db::Dialect::Postgres || rows < kAnalyzeBatch) return;
  double believed = -1;
  auto read = c.query(SqlQuery{std::string(sql::kPgJobsBelievedRows)},
                      [&believed](const db::RowView& row) -> Result<void> {
                        auto v = row.double_at(0);
                        if (!v) return fail(std::move(v.error()));
                        believed = *v;
                        return {};
                      });
  if (read && static_cast<double>(rows) * 4 <= believed) return;
  auto analysed = read ? c.exec_script(sql::kPgAnalyzeJobs) : Result<void>(fail(std::move(read.error())));
  if (!analysed) {
    log_warn("tarvon_core::storage::enqueue",
             "the jobs table's statistics could not be refreshed after a bulk enqueue: " + analysed.error().message());
  }
}

}  // namespace

// After the unique index refused a batch: the key and its live holder, read
// on a fresh connection once the batch is rolled back, so that the caller
// reads the same refusal on every store instead of the index's name. A
// holder gone meanwhile leaves the refusal without its id.
CoreError SqlStore::unique_key_refusal(const std::vector<Job>& jobs, CoreError violation) const {
  for (const Job& j : jobs) {
    if (!j.unique_key) continue;
    auto holder = with_connection([&](SqlSession& c) { return find_job_by_unique_key(c, *j.unique_key, j.ns); });
    if (!holder) return violation;
    if (*holder) return unique_key_held(*j.unique_key, (*holder)->id, false);
  }
  return CoreError::refused("a unique key of the batch was held by a live job that has ended since");
}

CoreError SqlStore::enqueue_error(CoreError e, std::span<const Job> jobs) {
  if (!e.store_condition().commit_unsettled) return e;
  if (jobs.size() == 1) return std::move(e).with_lost_answer("its COMMIT was sent", "the job", jobs[0].id);
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const Job& job : jobs) ids.push_back(job.id);
  return std::move(e).with_lost_answer("its COMMIT was sent", "the batch", std::move(ids));
}

Result<void> SqlStore::enqueue_tx(SqlSession& c, const Job& job, const std::vector<std::string>& depends_on,
                                       std::string_view payload) {
  if (auto open = c.require_transaction("enqueue_tx"); !open) return fail(std::move(open.error()));
  bool waiting = false;
  for (const std::string& d : depends_on) {
    auto complete = check_dependency(c, d, job.ns);
    if (!complete) return fail(std::move(complete.error()));
    waiting = waiting || !*complete;
  }
  if (auto r = insert_job_with_dependencies(c, job, depends_on, payload); !r) return r;
  if (!waiting) return {};
  return mark_blocked(c, {job.id});
}

Result<Job> SqlStore::enqueue(const EnqueueRequest& request) const {
  // The row is written from the request's payload; the job takes its copy
  // after the commit, once the database has let go of what it held while writing.
  Job job = build_job_without_payload(request);
  auto done = with_immediate_transaction(
      [&](SqlSession& c) { return enqueue_tx(c, job, request.depends_on, request.payload); });
  if (!done) return fail(enqueue_error(std::move(done.error()), std::span(&job, 1)));
  job.payload = request.payload;
  return job;
}

// The insert groups of a batch: at most kJobInsertGroup rows, and past
// kJobInsertGroupBytes of payloads a group ends (a job at the payload bound
// is one group), so that each statement carries a bounded part of the
// batch and waits for its answer within the usual statement bound however
// large the batch; the rows of one group are made when it is written.
Result<void> SqlStore::enqueue_batch_tx(SqlSession& c, const std::vector<Job>& jobs, DependencyLists depends_on) {
  if (auto open = c.require_transaction("enqueue_batch_tx"); !open) return fail(std::move(open.error()));
  if (auto clash = unique_key_clash_in_batch(jobs)) return fail(std::move(*clash));
  // The jobs that wait on a dependency not complete yet: every job of the
  // same batch is one. The batch's ids are gathered only when a job names
  // a dependency.
  std::vector<std::string> waiting;
  std::unordered_map<std::string_view, const std::optional<std::string>*> batch_ns;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (depends_on.at(i).empty()) continue;
    if (batch_ns.empty()) {
      for (const Job& j : jobs) batch_ns.emplace(j.id, &j.ns);
    }
    bool waits = false;
    for (const std::string& d : depends_on.at(i)) {
      // A job of the same batch counts as live wherever it stands in the list.
      if (const auto it = batch_ns.find(d); it != batch_ns.end()) {
        if (*it->second != jobs[i].ns) {
          return fail(dependency_refused(d));
        }
        waits = true;
        continue;
      }
      auto complete = check_dependency(c, d, jobs[i].ns);
      if (!complete) return fail(std::move(complete.error()));
      waits = waits || !*complete;
    }
    if (waits) waiting.push_back(jobs[i].id);
  }
  batch_ns.clear();
  std::vector<std::optional<TopicOrigin>> origins;
  std::vector<sql::JobsInsertRow> rows;
  for (size_t at = 0; at < jobs.size();) {
    origins.clear();
    rows.clear();
    size_t bytes = 0;
    // The origins first, whole: a row points at its own.
    size_t end = at;
    while (end < jobs.size() && end - at < kJobInsertGroup && (end == at || bytes < kJobInsertGroupBytes)) {
      bytes += jobs[end].payload.size();
      origins.push_back(extract_topic_origin(jobs[end].notes));
      ++end;
    }
    for (size_t i = at; i < end; ++i) rows.push_back(sql::jobs_insert_row(jobs[i], origins[i - at]));
    if (auto r = insert_job_group(c, rows); !r) return fail(std::move(r.error()));
    at = end;
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (depends_on.at(i).empty()) continue;
    if (auto r = insert_job_dependencies(c, jobs[i].id, depends_on.at(i)); !r) return fail(std::move(r.error()));
  }
  if (auto r = mark_blocked(c, waiting); !r) return fail(std::move(r.error()));
  return {};
}

Result<std::vector<Job>> SqlStore::enqueue_batch(const std::vector<EnqueueRequest>& requests) const {
  // The jobs are what the call returns; the transaction writes them in
  // groups from where they are.
  std::vector<Job> jobs;
  jobs.reserve(requests.size());
  const int64_t created_at = now_unix_ms();
  for (const EnqueueRequest& r : requests) jobs.push_back(build_job_at(r, created_at));
  const DependencyLists deps = std::span<const EnqueueRequest>(requests);
  auto done = with_immediate_transaction([&](SqlSession& c) { return enqueue_batch_tx(c, jobs, deps); });
  // The index refused a key: its holders judged (live ones refuse, expired
  // ones are ended) and the batch written in one transaction.
  if (!done && done.error().is_unique_violation()) {
    done = with_immediate_transaction([&](SqlSession& c) -> Result<void> {
      if (auto taken = take_batch_keys_tx(c, jobs); !taken) return taken;
      return enqueue_batch_tx(c, jobs, deps);
    });
  }
  if (!done && done.error().is_unique_violation()) return fail(unique_key_refusal(jobs, std::move(done.error())));
  if (!done) return fail(enqueue_error(std::move(done.error()), jobs));
  if (jobs.size() >= kAnalyzeBatch) {
    (void)with_connection([&](SqlSession& c) -> Result<void> {
      refresh_statistics(c, jobs.size());
      return {};
    });
  }
  return jobs;
}

Result<bool> SqlStore::has_dependents(const std::vector<std::string>& completed_ids) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    for (auto& chunk : sql::id_chunks(completed_ids)) {
      auto any = sqlstore::any_row(c, sql::job_dependencies_any_dependent_select(std::move(chunk)));
      if (!any) return fail(std::move(any.error()));
      if (*any) return true;
    }
    return false;
  });
}

}  // namespace tarvon
