/*
 * Builds the read statements over dead_letter and decodes their rows into DeadJobEntry. Each row
 * shape is one constant that feeds both the select list and the decoder, so a change to a constant
 * moves both together. The listings and the automatic retry start from a frame with the summary
 * shape and add terms in turn; that order is the bind order. Only the read by id fetches the
 * payload.
 */
#include "core/sql/catalog_dead_letter.h"

#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/insert_rows.h"
#include "core/sql/filtered_select.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace d = col::dead_letter;

// The dead-letter row shapes: the entry without shed, the summary without
// payload and the job's own metadata and principal, and the full row
// (dead_letter_insert_list, insert_rows.h) with the topic pair.
constexpr TableColumns kDeadLetterSelect = record_columns(Table::dead_letter, dead_job_entry_fields, {"shed"});
// Dropping shed alone leaves 19 of the 20 entry fields; dropping all four leaves 16.
constexpr TableColumns kDeadLetterSummary = record_columns(
    Table::dead_letter, dead_job_entry_fields, {"payload", "shed", "job_metadata", "enqueued_by"});

FilteredSelect summary_frame() { return FilteredSelect(Table::dead_letter, dead_letter_summary_select_columns()); }

}  // namespace

std::vector<Expr> dead_letter_summary_select_columns() { return record_select_list(kDeadLetterSummary); }
std::vector<Expr> dead_letter_select_columns() { return record_select_list(kDeadLetterSelect); }
std::vector<Expr> dead_letter_full_select_columns() { return record_select_list(dead_letter_insert_list); }
std::vector<Expr> dead_letter_subscription_counts_columns() {
  return {ref(d::topic), ref(d::subscription_name), dead_letter_count_id()};
}

// Accepts only rows selected with the same 19-column shape; a summary row comes back as an error.
Result<DeadJobEntry> dead_letter_entry_from_select_row(const RowView& row) {
  return record_from_row(row, "dead-letter", dead_job_entry_fields, kDeadLetterSelect);
}

Result<DeadJobEntry> dead_letter_summary_from_row(const RowView& row) {
  return record_from_row(row, "dead-letter summary", dead_job_entry_fields, kDeadLetterSummary);
}

// The cursor (500, "d2") admits (500, "d1") and (499, "z") but not (500, "d3"). The id term keeps
// entries that share a failed_at from being skipped between pages; failed_at is bound twice.
Expr dead_letter_keyset_before(int64_t failed_at, const std::string& id) {
  return or_(lt(d::failed_at, Bind::int64(failed_at)),
             and_(eq(d::failed_at, Bind::int64(failed_at)), lt(d::id, Bind::text(id))));
}

// With a cutoff of 1000 and a maximum of 3, an entry failed at 1000 with 2 retries is due, and one
// with 3 is not.
Expr dead_letter_auto_retry_due(int64_t cutoff_ms, int32_t max_auto_retries, IdList queues) {
  return and_chain({le(d::failed_at, Bind::int64(cutoff_ms)), lt(d::dlq_retry_count, Bind::int32(max_auto_retries)),
                    dead_letter_queue_in_predicate(std::move(queues)), eq(d::shed, Bind::boolean(false))});
}

Select dead_letter_page_select(const std::optional<std::string>& ns, int64_t limit, int64_t offset) {
  FilteredSelect q = summary_frame();
  q.where_if(namespace_filter(d::ns, ns)).order_by(dead_letter_failed_at_id_desc_order()).limit(limit).offset(offset);
  return q.statement();
}

Select dead_letter_keyset_select(const DeadLetterKeysetFilters& f, int64_t limit) {
  FilteredSelect q = summary_frame();
  // Added first, so the cursor's three binds precede those of the optional filters.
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
      .order_by(dead_letter_failed_at_id_desc_order())
      .limit(limit)
      .offset(offset);
  return q.statement();
}

// The scope term is added even without a namespace, where it becomes IS NULL. Ascending order
// gives the limit to the entries that have waited longest.
Select dead_letter_auto_retry_select(int64_t cutoff_ms, int32_t max_auto_retries, IdList queues,
                                     const std::optional<std::string>& ns, int64_t limit) {
  FilteredSelect q = summary_frame();
  q.where(dead_letter_auto_retry_due(cutoff_ms, max_auto_retries, std::move(queues)))
      .where(namespace_scope(d::ns, ns))
      .order_by(dead_letter_failed_at_id_asc_order())
      .limit(limit);
  return q.statement();
}

Select dead_letter_by_id_select(const std::string& id) {
  return select_from(Table::dead_letter, dead_letter_select_columns(), eq(d::id, Bind::text(id)), 1);
}

// Without the NOT NULL term, entries that have no subscription would form groups of their own.
Select dead_letter_subscription_counts_select() {
  Select s = select_from(Table::dead_letter, dead_letter_subscription_counts_columns(),
                         is_not_null(d::subscription_name));
  s.group_by = {ref(d::topic), ref(d::subscription_name)};
  return s;
}

}  // namespace tarvon::sql
