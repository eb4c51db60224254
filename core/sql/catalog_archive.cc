/*
 * Builds the statement values that read, count, purge and fill archived_jobs; nothing here sends
 * SQL. The column lists behind the select lists are also what the row readers decode by, so a
 * select list and its reader must be taken as a pair. Each retention pass builds its id batch and
 * its dry-run count from the same terms, so both match the same rows. Moving ended jobs takes two
 * statements, the copy and then the delete, which share one predicate and must be given the same
 * cutoff.
 */
#include "core/sql/catalog_archive.h"

#include <span>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/insert_rows.h"
#include "core/sql/job_rows.h"

namespace tarvon::sql {

namespace {

namespace a = col::archived_jobs;

// The archived row shapes: every column, and the summary without payload
// and result (archived_jobs_columns, insert_rows.h, is the full list).
constexpr TableColumns kSummary =
    record_columns(Table::archived_jobs, job_fields, {"payload", "result", "has_deps", "debounce_key"});

Bind status_bind(JobStatus s) { return Bind::int32(static_cast<int32_t>(s)); }

// Without a limit the select is unbounded, which is what the count forms need.
Select archived_select(std::vector<Expr> columns, std::vector<Expr> terms, std::optional<int64_t> limit = {}) {
  return select_from(Table::archived_jobs, std::move(columns), and_chain(std::move(terms)), limit);
}

Select grouped(std::vector<Expr> columns, std::vector<Expr> terms, std::vector<Expr> group) {
  Select s = select_from(Table::archived_jobs, std::move(columns));
  // With no terms the WHERE is left unset, so the statistics run over the whole table and
  // and_chain never gets an empty list from here.
  if (!terms.empty()) s.where = and_chain(std::move(terms));
  s.group_by = std::move(group);
  return s;
}

std::vector<Expr> before_terms(int64_t cutoff_ms) {
  // A job with its own result_ttl_ms is left to the expired pass, however old it is. A NULL
  // completed_at makes the comparison NULL in SQL, so such a row is not matched either.
  return {is_null(a::result_ttl_ms), lt(a::completed_at, Bind::int64(cutoff_ms))};
}

std::vector<Expr> expired_terms(int64_t now_ms) {
  // The two NULL tests limit this pass to rows with both parts of the sum, so it cannot overlap
  // before_terms, which wants result_ttl_ms to be NULL.
  return {is_not_null(a::result_ttl_ms), is_not_null(a::completed_at), archived_jobs_result_expired(now_ms)};
}

}  // namespace

std::vector<Expr> archived_jobs_select_columns() { return record_select_list(archived_jobs_columns); }
std::vector<Expr> archived_jobs_summary_select_columns() { return record_select_list(kSummary); }
std::vector<Expr> archived_jobs_status_count_columns() { return {ref(a::status), archived_jobs_count_id()}; }
std::vector<Expr> archived_jobs_queue_status_count_columns() {
  return {ref(a::queue), ref(a::status), archived_jobs_count_id()};
}
std::vector<Expr> archived_jobs_id_select_column() { return {ref(a::id)}; }
// The plain sum, NULL when either column is NULL. The purge uses archived_jobs_result_expired
// instead, which puts a test on result_ttl_ms ahead of the addition.
Expr archived_jobs_result_expiry() { return add(ref(a::completed_at), ref(a::result_ttl_ms)); }
Expr archived_jobs_result_expired(int64_t now_ms) {
  return ends_before(a::completed_at, a::result_ttl_ms, now_ms);
}

Result<Job> archived_job_from_select_row(const RowView& row) {
  // Must decode by the list that archived_jobs_select_columns renders; a row of any other shape
  // comes back as an error, not as a partly filled Job.
  return record_from_row(row, "archived job", job_fields, archived_jobs_columns);
}
Result<Job> archived_job_from_summary_row(const RowView& row) {
  return record_from_row(row, "archived job", job_fields, kSummary);
}

Select archived_jobs_by_id_select(const std::string& id) {
  return archived_select(archived_jobs_select_columns(), {eq(a::id, Bind::text(id))}, 1);
}

Select archived_jobs_queue_status_counts_select(const std::optional<std::string>& ns) {
  std::vector<Expr> terms;
  // An absent namespace adds no term and so covers every namespace, unlike the row cap's scope,
  // where absent means the default one.
  if (ns) terms.push_back(eq(a::ns, Bind::text(*ns)));
  return grouped(archived_jobs_queue_status_count_columns(), std::move(terms), archived_jobs_queue_status_group_by());
}

Select archived_jobs_status_counts_select(const std::optional<std::string>& queue,
                                          const std::optional<std::string>& ns) {
  std::vector<Expr> terms;
  // The queue term goes in ahead of the namespace term, which fixes the order of the binds when
  // both are given.
  if (queue) terms.push_back(eq(a::queue, Bind::text(*queue)));
  if (ns) terms.push_back(eq(a::ns, Bind::text(*ns)));
  return grouped(archived_jobs_status_count_columns(), std::move(terms), archived_jobs_status_group_by());
}

Select archived_jobs_before_ids_select(int64_t cutoff_ms) {
  // There is no ORDER BY, so which matching rows fill a batch is up to the database; a larger
  // backlog takes repeated calls, with the returned ids deleted in between.
  return archived_select(archived_jobs_id_select_column(), before_terms(cutoff_ms), kJobBatchSize);
}

Select archived_jobs_before_count_select(int64_t cutoff_ms) {
  // Carries no batch limit, so it counts the whole backlog and not just the next batch.
  return archived_select({count_star()}, before_terms(cutoff_ms));
}

Select archived_jobs_expired_ids_select(int64_t now_ms) {
  return archived_select(archived_jobs_id_select_column(), expired_terms(now_ms), kJobBatchSize);
}

Select archived_jobs_expired_count_select(int64_t now_ms) {
  return archived_select({count_star()}, expired_terms(now_ms));
}

Select archived_jobs_completed_before_ids_select(int64_t cutoff_ms) {
  // Does not look at result_ttl_ms: a complete job from time 10 with a lifetime of 100 000 goes at
  // cutoff 1000, although the expired pass would keep it until after 100 010.
  return archived_select(archived_jobs_id_select_column(),
                         {eq(a::status, status_bind(JobStatus::Complete)), lt(a::completed_at, Bind::int64(cutoff_ms))},
                         kJobBatchSize);
}

namespace {

namespace j = col::jobs;


// Ended for good, completed before the cutoff.
Expr ended_before(int64_t cutoff_ms) {
  // A failed job is left out because it may run again; archiving it would take it away from the
  // live table.
  const std::vector<int32_t> ended{static_cast<int32_t>(JobStatus::Complete), static_cast<int32_t>(JobStatus::Dead),
                                   static_cast<int32_t>(JobStatus::Cancelled)};
  return and_chain({in_list(j::status, ended), is_not_null(j::completed_at), lt(j::completed_at, Bind::int64(cutoff_ms))});
}

}  // namespace

Insert archived_jobs_copy_ended_insert(int64_t cutoff_ms) {
  Insert s;
  s.table = Table::archived_jobs;
  // The insert columns and the selected columns are paired by position, so the two lists must stay
  // in the same order and of the same length.
  s.from_select = InsertFromSelect{archived_jobs_insert_columns(),
                                   select_from(Table::jobs, record_select_list(archived_from_jobs_columns), ended_before(cutoff_ms))};
  // Skipping ids that are already archived lets the copy be repeated, for instance after a run
  // that copied but did not reach the delete.
  s.conflict = OnConflict{{col::archived_jobs::id}, false, {}};
  return s;
}

Delete jobs_ended_before_delete(int64_t cutoff_ms) {
  Delete s;
  s.table = Table::jobs;
  // Must match exactly what was copied. With a copy at cutoff 1000 and a delete at 2000, a job
  // completed at 1500 would be deleted without having been archived.
  s.where = ended_before(cutoff_ms);
  return s;
}

}  // namespace tarvon::sql
