#include "core/sql/catalog_dead_letter.h"

#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/catalog_jobs_row_reader.h"
#include "core/sql/filtered_select.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace d = col::dead_letter;

constexpr Column kDeadLetterSummary[] = {
    d::id,       d::original_job_id, d::queue,       d::task_name,     d::error,  d::retry_count,
    d::failed_at, d::metadata,       d::notes,       d::priority,      d::max_retries, d::timeout_ms,
    d::result_ttl_ms, d::ns,         d::dlq_retry_count, d::origin_job_id,
};
constexpr Column kDeadLetterSelect[] = {
    d::id,        d::original_job_id, d::queue,     d::task_name,    d::payload,      d::error,
    d::retry_count, d::failed_at,     d::metadata,  d::notes,        d::priority,     d::max_retries,
    d::timeout_ms, d::result_ttl_ms,  d::ns,        d::dlq_retry_count, d::origin_job_id, d::job_metadata,
    d::enqueued_by,
};
constexpr Column kDeadLetterFull[] = {
    d::id,        d::original_job_id, d::queue,     d::task_name,    d::payload,      d::error,
    d::retry_count, d::failed_at,     d::metadata,  d::notes,        d::priority,     d::max_retries,
    d::timeout_ms, d::result_ttl_ms,  d::ns,        d::dlq_retry_count, d::topic,     d::subscription_name,
    d::shed,      d::origin_job_id,   d::job_metadata, d::enqueued_by,
};

std::vector<Expr> dead_letter_refs(std::span<const Column> cols) {
  std::vector<Expr> out;
  out.reserve(cols.size());
  for (Column c : cols) out.push_back(ref(c));
  return out;
}

FilteredSelect summary_frame() {
  FilteredSelect q(Table::dead_letter, dead_letter_full_select_columns());
  q.select(dead_letter_summary_select_columns());
  return q;
}

Ordering failed_at_desc() { return {{d::failed_at, Direction::Desc}}; }

}  // namespace

std::vector<Expr> dead_letter_summary_select_columns() { return dead_letter_refs(kDeadLetterSummary); }
std::vector<Expr> dead_letter_select_columns() { return dead_letter_refs(kDeadLetterSelect); }
std::vector<Expr> dead_letter_full_select_columns() { return dead_letter_refs(kDeadLetterFull); }
std::vector<Expr> dead_letter_subscription_counts_columns() {
  return {ref(d::topic), ref(d::subscription_name), dead_letter_count_id()};
}

Result<DeadJobEntry> dead_letter_entry_from_select_row(const RowView& row) {
  DeadJobEntry e;
  RowReader r(row, "dead-letter", static_cast<int>(std::size(kDeadLetterSelect)));
  r.text(e.id).text(e.original_job_id).text(e.queue).text(e.task_name).bytes(e.payload).opt_text(e.error);
  r.int32(e.retry_count).int64(e.failed_at).opt_text(e.metadata).opt_text(e.notes).int32(e.priority);
  r.int32(e.max_retries).int64(e.timeout_ms).opt_int64(e.result_ttl_ms).opt_text(e.ns).int32(e.dlq_retry_count);
  r.opt_text(e.origin_job_id).opt_text(e.job_metadata).opt_text(e.enqueued_by);
  if (auto done = r.done(); !done) return fail(done.error());
  return e;
}

Result<DeadJobEntry> dead_letter_summary_from_row(const RowView& row) {
  DeadJobEntry e;
  RowReader r(row, "dead-letter summary", static_cast<int>(std::size(kDeadLetterSummary)));
  r.text(e.id).text(e.original_job_id).text(e.queue).text(e.task_name).opt_text(e.error).int32(e.retry_count);
  r.int64(e.failed_at).opt_text(e.metadata).opt_text(e.notes).int32(e.priority).int32(e.max_retries);
  r.int64(e.timeout_ms).opt_int64(e.result_ttl_ms).opt_text(e.ns).int32(e.dlq_retry_count).opt_text(e.origin_job_id);
  if (auto done = r.done(); !done) return fail(done.error());
  return e;
}

Expr dead_letter_keyset_before(int64_t failed_at, const std::string& id) {
  return or_(lt(d::failed_at, Bind::int64(failed_at)),
             and_(eq(d::failed_at, Bind::int64(failed_at)), lt(d::id, Bind::text(id))));
}

Expr dead_letter_auto_retry_due(int64_t cutoff_ms, int32_t max_auto_retries, IdList queues) {
  return and_chain({le(d::failed_at, Bind::int64(cutoff_ms)), lt(d::dlq_retry_count, Bind::int32(max_auto_retries)),
                    dead_letter_queue_in_predicate(std::move(queues)), eq(d::shed, Bind::boolean(false))});
}

Select dead_letter_page_select(const std::optional<std::string>& ns, int64_t limit, int64_t offset) {
  FilteredSelect q = summary_frame();
  q.where_if(namespace_filter(d::ns, ns)).order_by(failed_at_desc()).limit(limit).offset(offset);
  return q.statement();
}

Select dead_letter_keyset_select(const DeadLetterKeysetFilters& f, int64_t limit) {
  FilteredSelect q = summary_frame();
  if (f.after) q.where(dead_letter_keyset_before(f.after->key, f.after->id));
  q.where_if(namespace_filter(d::ns, f.ns));
  if (f.queue) q.where(eq(d::queue, Bind::text(*f.queue)));
  if (f.task_name) q.where(eq(d::task_name, Bind::text(*f.task_name)));
  q.order_by(dead_letter_failed_at_id_desc_order()).limit(limit);
  return q.statement();
}

Select dead_letter_by_task_select(const std::string& task_name, const std::optional<std::string>& ns, int64_t limit,
                                  int64_t offset) {
  FilteredSelect q = summary_frame();
  q.where(eq(d::task_name, Bind::text(task_name)))
      .where_if(namespace_filter(d::ns, ns))
      .order_by(failed_at_desc())
      .limit(limit)
      .offset(offset);
  return q.statement();
}

Select dead_letter_auto_retry_select(int64_t cutoff_ms, int32_t max_auto_retries, IdList queues,
                                     const std::optional<std::string>& ns, int64_t limit) {
  FilteredSelect q = summary_frame();
  q.where(dead_letter_auto_retry_due(cutoff_ms, max_auto_retries, std::move(queues)))
      .where(ns ? eq(d::ns, Bind::text(*ns)) : is_null(d::ns))
      .order_by(dead_letter_failed_at_asc_order())
      .limit(limit);
  return q.statement();
}

Select dead_letter_by_id_select(const std::string& id) {
  return select_from(Table::dead_letter, dead_letter_select_columns(), eq(d::id, Bind::text(id)), 1);
}

Select dead_letter_subscription_counts_select() {
  Select s = select_from(Table::dead_letter, dead_letter_subscription_counts_columns(),
                         is_not_null(d::subscription_name));
  s.group_by = {ref(d::topic), ref(d::subscription_name)};
  return s;
}

}  // namespace tarvon::sql
