// Reads of one job and the records hanging off it, and the status counts.
// Each read takes one pooled connection and sends its statements one after
// another without a transaction.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_aux.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/job_rows.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;

// The first row of `select` read by `read`, or nullopt without a row.
template <typename Read>
Result<std::optional<Job>> first_job(SqlSession& conn, const sql::Select& select, Read read) {
  // The select's rows are collected in full and only the front one is kept, which suits the
  // lookups by id in read_job. A failed read leaves as an error and an empty one as nullopt, so
  // the caller can tell a broken query from a missing job.
  auto rows = sqlstore::select_rows<Job>(conn, select, read);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<Job>();
  return std::optional<Job>(std::move(rows->front()));
}

// A job outside the asked namespace reads as absent.
std::optional<Job> in_namespace(std::optional<Job> job, const OptNs& ns) {
  // An absent ns means no filter here, not the default scope: the job passes whatever namespace it
  // has.
  if (job && ns && job->ns != ns) return std::nullopt;
  return job;
}

// Rows (status, count) set into counts; the archive's rows come last and win.
Result<void> set_status_counts(SqlSession& conn, const sql::Select& select, StatusCounts& counts) {
  return sqlstore::query(conn, select, [&](const sql::RowView& row) -> Result<void> {
    auto status = row.int64_at(0);
    if (!status) return fail(std::move(status.error()));
    auto count = row.int64_at(1);
    if (!count) return fail(std::move(count.error()));
    counts.set(*status, *count);
    return {};
  });
}

// Rows (queue, status, count) set into the queue's entry.
Result<void> set_queue_status_counts(SqlSession& conn, const sql::Select& select,
                                     std::map<std::string, StatusCounts>& by_queue) {
  return sqlstore::query(conn, select, [&](const sql::RowView& row) -> Result<void> {
    auto queue = row.text_at(0);
    if (!queue) return fail(std::move(queue.error()));
    auto status = row.int64_at(1);
    if (!status) return fail(std::move(status.error()));
    auto count = row.int64_at(2);
    if (!count) return fail(std::move(count.error()));
    // The subscript creates the queue's entry on its first row, and later rows, including those of
    // the second select, land in the same entry. Rows ("a", 0, 3) and ("a", 1, 2) give one entry
    // "a" with two counts; a queue without rows gets no entry.
    by_queue[*queue].set(*status, *count);
    return {};
  });
}

}  // namespace

// The live row is looked up before the archive because archive_job_row moves a job from the one to
// the other. Outside a transaction, a job archived between the two selects is missed by the first
// and found by the second; in the opposite order both could miss it. An error in the live lookup
// ends the read, so it is never taken for an absent job.
Result<std::optional<Job>> SqlStore::read_job(SqlSession& c, const std::string& id, const OptNs& ns) {
  auto live = first_job(c, sql::jobs_by_id_select(id), sql::job_from_select_row);
  if (!live) return live;
  // A live job outside the namespace hides the archive: it is the job the
  // id names, and it is not the caller's.
  if (*live) return in_namespace(std::move(*live), ns);
  auto archived = first_job(c, sql::archived_jobs_by_id_select(id), sql::archived_job_from_select_row);
  if (!archived) return archived;
  return in_namespace(std::move(*archived), ns);
}

Result<std::optional<Job>> SqlStore::get_job(const std::string& id, const OptNs& ns) const {
  return with_connection([&](SqlSession& c) { return read_job(c, id, ns); });
}

Result<bool> sqlstore::job_in_scope(const SqlStore& store, const std::string& id, const OptNs& ns) {
  // Without a namespace nothing is queried, so true does not prove that the job exists. With one,
  // an unknown id and a job of another namespace both give false.
  if (!ns) return true;
  auto job = store.get_job(id, ns);
  if (!job) return fail(std::move(job.error()));
  return job->has_value();
}

namespace {

// The shape of the reads hanging off one job: with a namespace, nothing
// unless the job is found there.
template <typename T, typename Read>
Result<std::vector<T>> read_for_job(const SqlStore& store, const std::string& id, const OptNs& ns,
                                    const sql::Select& select, Read read) {
  // The scope check finishes its own with_connection call before the read below starts another, so
  // the two never nest. They share no snapshot either: if the job is purged in between, the select
  // returns whatever records are left.
  auto in_scope = sqlstore::job_in_scope(store, id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  // An empty list, not an error: the caller cannot tell a job outside its namespace from one
  // without records.
  if (!*in_scope) return std::vector<T>();
  return store.with_connection(
      [&](SqlSession& c) -> Result<std::vector<T>> { return sqlstore::select_rows<T>(c, select, read); });
}

Result<std::string> id_column(const sql::RowView& row) { return row.text_at(0); }

}  // namespace

// The namespace is checked on the job `id` alone; the ids returned are not filtered by it.
Result<std::vector<std::string>> SqlStore::get_dependencies(const std::string& id, const OptNs& ns) const {
  return read_for_job<std::string>(*this, id, ns, sql::job_dependencies_prerequisites_select(id), id_column);
}

Result<std::vector<std::string>> SqlStore::get_dependents(const std::string& id, const OptNs& ns) const {
  return read_for_job<std::string>(*this, id, ns, sql::job_dependencies_dependents_select(id), id_column);
}

Result<std::vector<JobError>> SqlStore::get_job_errors(const std::string& id, const OptNs& ns) const {
  return read_for_job<JobError>(*this, id, ns, sql::job_errors_by_job_select(id), sql::job_error_from_row);
}

namespace {

// The two selects share a connection but no transaction. A job archived between them can be
// counted twice, once under its live status and once under its final one, so the sum may briefly
// exceed the number of jobs.
Result<StatusCounts> status_counts(const SqlStore& store, const OptNs& queue, const OptNs& ns) {
  return store.with_connection([&](SqlSession& c) -> Result<StatusCounts> {
    StatusCounts counts;
    if (auto r = set_status_counts(c, sql::jobs_status_counts_select(queue, ns), counts); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = set_status_counts(c, sql::archived_jobs_status_counts_select(queue, ns), counts); !r) {
      return fail(std::move(r.error()));
    }
    return counts;
  });
}

}  // namespace

Result<StatusCounts> SqlStore::stats(const OptNs& ns) const { return status_counts(*this, std::nullopt, ns); }

Result<StatusCounts> SqlStore::stats_by_queue(const std::string& queue, const OptNs& ns) const {
  // The name becomes a filled optional, so even an empty string is passed on as a queue; only
  // stats passes none.
  return status_counts(*this, queue, ns);
}

Result<std::map<std::string, StatusCounts>> SqlStore::stats_all_queues(const OptNs& ns) const {
  // Two grouped selects serve every queue at once, however many there are, with the live rows
  // first as in status_counts.
  return with_connection([&](SqlSession& c) -> Result<std::map<std::string, StatusCounts>> {
    std::map<std::string, StatusCounts> by_queue;
    if (auto r = set_queue_status_counts(c, sql::jobs_queue_status_counts_select(ns), by_queue); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = set_queue_status_counts(c, sql::archived_jobs_queue_status_counts_select(ns), by_queue); !r) {
      return fail(std::move(r.error()));
    }
    return by_queue;
  });
}

Result<int64_t> SqlStore::count_pending_by_queue(const std::string& queue) const {
  return with_connection([&](SqlSession& c) -> Result<int64_t> {
    auto counts = sqlstore::select_rows<int64_t>(c, sql::jobs_by_queue_and_status_count_select(queue),
                                              [](const sql::RowView& row) { return row.int64_at(0); });
    if (!counts) return fail(std::move(counts.error()));
    // No row counts as zero rather than as an error.
    return counts->empty() ? 0 : counts->front();
  });
}

Result<void> SqlStore::reschedule_job(const std::string& id, int64_t scheduled_at,
                                           const std::optional<std::string>& ns) const {
  // The namespace goes into the update itself, so no earlier scope read can go stale before the
  // write. One statement is enough here, while schedule_retry needs a transaction because it also
  // deletes the job's claim.
  return with_connection(
      [&](SqlSession& c) { return sqlstore::exec_on_job(c, sql::jobs_reschedule_update(id, scheduled_at, ns), id); });
}

Result<int64_t> SqlStore::count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const {
  // No archive select follows, as it does in status_counts.
  return with_connection([&](SqlSession& c) { return sqlstore::query_count(c, sql::jobs_status_count(status, ns)); });
}

Result<int64_t> SqlStore::count_task_jobs(const std::string& task_name,
                                               const std::optional<std::string>& ns) const {
  return with_connection(
      [&](SqlSession& c) { return sqlstore::query_count(c, sql::jobs_task_status_count(task_name, ns)); });
}

}  // namespace tarvon
