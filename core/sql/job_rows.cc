#include "core/sql/job_rows.h"

#include <span>
#include <string>

#include "core/sql/schema.h"

namespace tarvon::sql {

namespace {

namespace j = col::jobs;

// The 26 Job fields in declaration order; the dispatch shape leaves out
// payload and result, the full shape adds topic and subscription_name.
constexpr Column kJobRowsSelect[] = {
    j::id,          j::queue,       j::task_name,   j::payload,          j::status,        j::priority,
    j::created_at,  j::scheduled_at, j::started_at, j::completed_at,     j::retry_count,   j::max_retries,
    j::result,      j::error,       j::timeout_ms,  j::unique_key,       j::progress,      j::metadata,
    j::notes,       j::cancel_requested, j::expires_at, j::result_ttl_ms, j::ns,           j::has_deps,
    j::debounce_key, j::enqueued_by,
};
constexpr Column kDispatch[] = {
    j::id,          j::queue,        j::task_name,  j::status,       j::priority,         j::created_at,
    j::scheduled_at, j::started_at,  j::completed_at, j::retry_count, j::max_retries,     j::error,
    j::timeout_ms,  j::unique_key,   j::progress,   j::metadata,     j::notes,            j::cancel_requested,
    j::expires_at,  j::result_ttl_ms, j::ns,        j::has_deps,     j::debounce_key,     j::enqueued_by,
};
constexpr Column kFull[] = {
    j::id,          j::queue,       j::task_name,   j::payload,          j::status,        j::priority,
    j::created_at,  j::scheduled_at, j::started_at, j::completed_at,     j::retry_count,   j::max_retries,
    j::result,      j::error,       j::timeout_ms,  j::unique_key,       j::progress,      j::metadata,
    j::notes,       j::cancel_requested, j::expires_at, j::result_ttl_ms, j::ns,           j::has_deps,
    j::topic,       j::subscription_name, j::debounce_key, j::enqueued_by,
};

std::vector<Expr> job_rows_refs(std::span<const Column> cols) {
  std::vector<Expr> out;
  out.reserve(cols.size());
  for (Column c : cols) out.push_back(ref(c));
  return out;
}

// Reads one column into the Job field of the same name.
class FieldReader {
 public:
  FieldReader(const RowView& row, Job& job) : row_(row), job_(job) {}

  Result<void> read(Column c, int i);

 private:
  template <typename T, typename Get>
  Result<void> set(T& field, int i, Get get) {
    auto v = (row_.*get)(i);
    if (!v) return fail(v.error());
    field = std::move(*v);
    return {};
  }
  template <typename T, typename Get>
  Result<void> set_opt(std::optional<T>& field, int i, Get get) {
    if (row_.is_null(i)) {
      field.reset();
      return {};
    }
    auto v = (row_.*get)(i);
    if (!v) return fail(v.error());
    field = std::move(*v);
    return {};
  }

  const RowView& row_;
  Job& job_;
};

Result<void> FieldReader::read(Column c, int i) {
  const std::string_view n = c.name();
  if (n == "id") return set(job_.id, i, &RowView::text_at);
  if (n == "queue") return set(job_.queue, i, &RowView::text_at);
  if (n == "task_name") return set(job_.task_name, i, &RowView::text_at);
  if (n == "payload") return set(job_.payload, i, &RowView::bytes_at);
  if (n == "status") {
    auto v = row_.int32_at(i);
    if (!v) return fail(v.error());
    job_.status = job_status_from_number(*v);
    return {};
  }
  if (n == "priority") return set(job_.priority, i, &RowView::int32_at);
  if (n == "created_at") return set(job_.created_at, i, &RowView::int64_at);
  if (n == "scheduled_at") return set(job_.scheduled_at, i, &RowView::int64_at);
  if (n == "started_at") return set_opt(job_.started_at, i, &RowView::int64_at);
  if (n == "completed_at") return set_opt(job_.completed_at, i, &RowView::int64_at);
  if (n == "retry_count") return set(job_.retry_count, i, &RowView::int32_at);
  if (n == "max_retries") return set(job_.max_retries, i, &RowView::int32_at);
  if (n == "result") return set_opt(job_.result, i, &RowView::bytes_at);
  if (n == "error") return set_opt(job_.error, i, &RowView::text_at);
  if (n == "timeout_ms") return set(job_.timeout_ms, i, &RowView::int64_at);
  if (n == "unique_key") return set_opt(job_.unique_key, i, &RowView::text_at);
  if (n == "progress") return set_opt(job_.progress, i, &RowView::int32_at);
  if (n == "metadata") return set_opt(job_.metadata, i, &RowView::text_at);
  if (n == "notes") return set_opt(job_.notes, i, &RowView::text_at);
  if (n == "cancel_requested") return set(job_.cancel_requested, i, &RowView::bool_at);
  if (n == "expires_at") return set_opt(job_.expires_at, i, &RowView::int64_at);
  if (n == "result_ttl_ms") return set_opt(job_.result_ttl_ms, i, &RowView::int64_at);
  if (n == "namespace") return set_opt(job_.ns, i, &RowView::text_at);
  if (n == "has_deps") return set(job_.has_deps, i, &RowView::bool_at);
  if (n == "debounce_key") return set_opt(job_.debounce_key, i, &RowView::text_at);
  if (n == "enqueued_by") return set_opt(job_.enqueued_by, i, &RowView::text_at);
  return {};  // topic, subscription_name: not fields of a Job
}

Result<Job> read_job(const RowView& row, std::span<const Column> shape) {
  if (row.column_count() != static_cast<int>(shape.size())) {
    return fail(CoreError::storage("job row has " + std::to_string(row.column_count()) + " columns, expected " +
                                   std::to_string(shape.size())));
  }
  Job job;
  FieldReader reader(row, job);
  for (size_t i = 0; i < shape.size(); ++i) {
    auto r = reader.read(shape[i], static_cast<int>(i));
    if (!r) return fail(r.error());
  }
  return job;
}

}  // namespace

std::vector<Expr> jobs_dispatch_select_columns() { return job_rows_refs(kDispatch); }
std::vector<Expr> jobs_select_columns() { return job_rows_refs(kJobRowsSelect); }
std::vector<Expr> jobs_full_select_columns() { return job_rows_refs(kFull); }

Result<Job> job_from_select_row(const RowView& row) { return read_job(row, kJobRowsSelect); }
Result<Job> job_from_dispatch_row(const RowView& row) { return read_job(row, kDispatch); }

Expr archived_jobs_created_at_column() { return ref(col::archived_jobs::created_at); }
Expr archived_jobs_status_column() { return ref(col::archived_jobs::status); }
Expr archived_jobs_priority_column() { return ref(col::archived_jobs::priority); }
Expr archived_jobs_completed_at_column() { return ref(col::archived_jobs::completed_at); }
Expr archived_jobs_scheduled_at_column() { return ref(col::archived_jobs::scheduled_at); }
Expr archived_jobs_started_at_column() { return ref(col::archived_jobs::started_at); }
Expr archived_jobs_result_column() { return ref(col::archived_jobs::result); }

std::vector<Expr> archived_jobs_status_group_by() { return {ref(col::archived_jobs::status)}; }
std::vector<Expr> archived_jobs_queue_status_group_by() {
  return {ref(col::archived_jobs::queue), ref(col::archived_jobs::status)};
}

}  // namespace tarvon::sql
