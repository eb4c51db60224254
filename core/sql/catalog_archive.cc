#include "core/sql/catalog_archive.h"

#include <span>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/insert_rows.h"
#include "core/sql/job_rows.h"

namespace tarvon::sql {

namespace {

namespace a = col::archived_jobs;

constexpr Column kSelect[] = {
    a::id,          a::queue,        a::task_name,   a::payload,      a::status,         a::priority,
    a::created_at,  a::scheduled_at, a::started_at,  a::completed_at, a::retry_count,    a::max_retries,
    a::result,      a::error,        a::timeout_ms,  a::unique_key,   a::progress,       a::metadata,
    a::notes,       a::cancel_requested, a::expires_at, a::result_ttl_ms, a::ns,          a::enqueued_by,
};
constexpr Column kSummary[] = {
    a::id,          a::queue,        a::task_name,   a::status,       a::priority,       a::created_at,
    a::scheduled_at, a::started_at,  a::completed_at, a::retry_count, a::max_retries,    a::error,
    a::timeout_ms,  a::unique_key,   a::progress,    a::metadata,     a::notes,          a::cancel_requested,
    a::expires_at,  a::result_ttl_ms, a::ns,         a::enqueued_by,
};

std::vector<Expr> refs(std::span<const Column> cols) {
  std::vector<Expr> out;
  out.reserve(cols.size());
  for (Column c : cols) out.push_back(ref(c));
  return out;
}

// Presents an archived row as the live-job row of the same shape: the live
// shapes carry has_deps and debounce_key right before their last column
// (enqueued_by), which the archive does not keep. Position `gap` reads as
// has_deps false, `gap + 1` as a NULL debounce_key, `gap + 2` as the
// archived row's last column.
class ArchivedAsLiveRow final : public RowView {
 public:
  ArchivedAsLiveRow(const RowView& row, int gap) : row_(row), gap_(gap) {}

  int column_count() const override { return row_.column_count() == gap_ + 1 ? gap_ + 3 : -1; }
  std::string column_name(int i) const override {
    if (i == gap_) return "has_deps";
    return i == gap_ + 1 ? "debounce_key" : row_.column_name(at(i));
  }
  bool is_null(int i) const override { return i == gap_ + 1 || (i != gap_ && row_.is_null(at(i))); }
  Result<int64_t> int64_at(int i) const override { return row_.int64_at(at(i)); }
  Result<int32_t> int32_at(int i) const override { return row_.int32_at(at(i)); }
  Result<bool> bool_at(int i) const override { return i == gap_ ? Result<bool>(false) : row_.bool_at(at(i)); }
  Result<double> double_at(int i) const override { return row_.double_at(at(i)); }
  Result<std::string> text_at(int i) const override { return row_.text_at(at(i)); }
  Result<std::string> bytes_at(int i) const override { return row_.bytes_at(at(i)); }

 private:
  int at(int i) const { return i < gap_ ? i : i - 2; }

  const RowView& row_;
  int gap_;
};

Result<Job> read_archived(const RowView& row, std::span<const Column> shape, bool summary) {
  if (row.column_count() != static_cast<int>(shape.size())) {
    return fail(CoreError::storage("archived job row has " + std::to_string(row.column_count()) +
                                   " columns, expected " + std::to_string(shape.size())));
  }
  const ArchivedAsLiveRow live(row, static_cast<int>(shape.size()) - 1);
  return summary ? job_from_dispatch_row(live) : job_from_select_row(live);
}

Bind status_bind(JobStatus s) { return Bind::int32(static_cast<int32_t>(s)); }

Select archived_select(std::vector<Expr> columns, std::vector<Expr> terms, std::optional<int64_t> limit = {}) {
  return select_from(Table::archived_jobs, std::move(columns), and_chain(std::move(terms)), limit);
}

Select grouped(std::vector<Expr> columns, std::vector<Expr> terms, std::vector<Expr> group) {
  Select s = select_from(Table::archived_jobs, std::move(columns));
  if (!terms.empty()) s.where = and_chain(std::move(terms));
  s.group_by = std::move(group);
  return s;
}

std::vector<Expr> before_terms(int64_t cutoff_ms) {
  return {is_null(a::result_ttl_ms), lt(a::completed_at, Bind::int64(cutoff_ms))};
}

std::vector<Expr> expired_terms(int64_t now_ms) {
  return {is_not_null(a::result_ttl_ms), is_not_null(a::completed_at), archived_jobs_result_expired(now_ms)};
}

}  // namespace

std::vector<Expr> archived_jobs_select_columns() { return refs(kSelect); }
std::vector<Expr> archived_jobs_summary_select_columns() { return refs(kSummary); }
std::vector<Expr> archived_jobs_status_count_columns() { return {ref(a::status), archived_jobs_count_id()}; }
std::vector<Expr> archived_jobs_queue_status_count_columns() {
  return {ref(a::queue), ref(a::status), archived_jobs_count_id()};
}
std::vector<Expr> archived_jobs_id_select_column() { return {ref(a::id)}; }
Expr archived_jobs_result_expiry() { return add(ref(a::completed_at), ref(a::result_ttl_ms)); }
Expr archived_jobs_result_expired(int64_t now_ms) {
  return ends_before(a::completed_at, a::result_ttl_ms, now_ms);
}

Result<Job> archived_job_from_select_row(const RowView& row) { return read_archived(row, kSelect, false); }
Result<Job> archived_job_from_summary_row(const RowView& row) { return read_archived(row, kSummary, true); }

Select archived_jobs_by_id_select(const std::string& id) {
  return archived_select(archived_jobs_select_columns(), {eq(a::id, Bind::text(id))}, 1);
}

Select archived_jobs_not_completed_count_select(IdList ids) {
  return archived_select({count_star()}, {archived_jobs_id_in_list_predicate(std::move(ids)),
                                          ne(a::status, status_bind(JobStatus::Complete))});
}

Select archived_jobs_queue_status_counts_select(const std::optional<std::string>& ns) {
  std::vector<Expr> terms;
  if (ns) terms.push_back(eq(a::ns, Bind::text(*ns)));
  return grouped(archived_jobs_queue_status_count_columns(), std::move(terms), archived_jobs_queue_status_group_by());
}

Select archived_jobs_status_counts_select(const std::optional<std::string>& queue,
                                          const std::optional<std::string>& ns) {
  std::vector<Expr> terms;
  if (queue) terms.push_back(eq(a::queue, Bind::text(*queue)));
  if (ns) terms.push_back(eq(a::ns, Bind::text(*ns)));
  return grouped(archived_jobs_status_count_columns(), std::move(terms), archived_jobs_status_group_by());
}

Select archived_jobs_before_ids_select(int64_t cutoff_ms) {
  return archived_select(archived_jobs_id_select_column(), before_terms(cutoff_ms), kJobBatchSize);
}

Select archived_jobs_before_count_select(int64_t cutoff_ms) {
  return archived_select({count_star()}, before_terms(cutoff_ms));
}

Select archived_jobs_expired_ids_select(int64_t now_ms) {
  return archived_select(archived_jobs_id_select_column(), expired_terms(now_ms), kJobBatchSize);
}

Select archived_jobs_expired_count_select(int64_t now_ms) {
  return archived_select({count_star()}, expired_terms(now_ms));
}

Select archived_jobs_completed_before_ids_select(int64_t cutoff_ms) {
  return archived_select(archived_jobs_id_select_column(),
                         {eq(a::status, status_bind(JobStatus::Complete)), lt(a::completed_at, Bind::int64(cutoff_ms))},
                         kJobBatchSize);
}

namespace {

namespace j = col::jobs;

// The jobs columns archived_jobs_insert_columns() copies, one for one.
constexpr Column kArchivedFromJobs[] = {
    j::id,          j::queue,        j::task_name,   j::payload,      j::status,         j::priority,
    j::created_at,  j::scheduled_at, j::started_at,  j::completed_at, j::retry_count,    j::max_retries,
    j::result,      j::error,        j::timeout_ms,  j::unique_key,   j::progress,       j::metadata,
    j::notes,       j::cancel_requested, j::expires_at, j::result_ttl_ms, j::ns,          j::enqueued_by,
};

// Ended for good, completed before the cutoff.
Expr ended_before(int64_t cutoff_ms) {
  const std::vector<int32_t> ended{static_cast<int32_t>(JobStatus::Complete), static_cast<int32_t>(JobStatus::Dead),
                                   static_cast<int32_t>(JobStatus::Cancelled)};
  return and_chain({in_list(j::status, ended), is_not_null(j::completed_at), lt(j::completed_at, Bind::int64(cutoff_ms))});
}

}  // namespace

Insert archived_jobs_copy_ended_insert(int64_t cutoff_ms) {
  Insert s;
  s.table = Table::archived_jobs;
  s.from_select = InsertFromSelect{archived_jobs_insert_columns(),
                                   select_from(Table::jobs, refs(kArchivedFromJobs), ended_before(cutoff_ms))};
  s.conflict = OnConflict{{col::archived_jobs::id}, false, {}};
  return s;
}

Delete jobs_ended_before_delete(int64_t cutoff_ms) {
  Delete s;
  s.table = Table::jobs;
  s.where = ended_before(cutoff_ms);
  return s;
}

}  // namespace tarvon::sql
