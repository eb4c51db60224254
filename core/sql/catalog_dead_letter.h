// The dead_letter select lists and the reads that turn dead-letter rows
// back into records: the listing page, the keyset page, the per-task page,
// the automatic-retry read, the read by id, and the per-subscription counts.
//
// Listing never transfers payload bytes (the summary list has none). The
// namespace of the listings is an optional filter (a caller without one
// lists every namespace); the automatic retry takes it in the exact scope,
// so a run without a namespace retries only entries of the default scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/dead_letter.h"
#include "core/sql/list_predicates.h"
#include "core/sql/orderings.h"
#include "core/sql/row_view.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// 16 columns: the DeadJobSummary fields in order.
std::vector<Expr> dead_letter_summary_select_columns();
// 19 columns: the summary with payload after task_name, then job_metadata
// and enqueued_by; what a retry rebuilds a job from.
std::vector<Expr> dead_letter_select_columns();
// All 22 columns in table order: the starting selection of the frame,
// always replaced before a statement is sent.
std::vector<Expr> dead_letter_full_select_columns();
// topic, subscription_name, count(id)
std::vector<Expr> dead_letter_subscription_counts_columns();

// A row of dead_letter_select_columns. The list has no shed column, so the
// entry reads as not shed; a retry, its only reader, does not look at it.
Result<DeadJobEntry> dead_letter_entry_from_select_row(const RowView& row);

// A row of dead_letter_summary_select_columns: the listing form of an
// entry, payload empty, not shed, no job_metadata or enqueued_by.
Result<DeadJobEntry> dead_letter_summary_from_row(const RowView& row);

// The rows after the cursor (failed_at, id) in failed_at DESC, id DESC:
// ((failed_at < ?) OR ((failed_at = ?) AND (id < ?))).
Expr dead_letter_keyset_before(int64_t failed_at, const std::string& id);
// Entries due for automatic retry: failed at or before `cutoff_ms`, retried
// out of the table fewer than `max_auto_retries` times, in one of `queues`,
// and not shed. An empty queue list matches nothing.
Expr dead_letter_auto_retry_due(int64_t cutoff_ms, int32_t max_auto_retries, IdList queues);

// failed_at DESC page. Binds: [namespace], limit, offset.
Select dead_letter_page_select(const std::optional<std::string>& ns, int64_t limit, int64_t offset);

// The optional terms of the keyset page, in the order they are added.
struct DeadLetterKeysetFilters {
  std::optional<KeysetCursor> after;  // key = failed_at
  std::optional<std::string> ns;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
};
// failed_at DESC, id DESC, LIMIT only. The operation sends nothing when the
// limit is below 1.
Select dead_letter_keyset_select(const DeadLetterKeysetFilters& filters, int64_t limit);

// One task's entries, failed_at DESC. Binds: task, [namespace], limit, offset.
Select dead_letter_by_task_select(const std::string& task_name, const std::optional<std::string>& ns, int64_t limit,
                                  int64_t offset);

// The oldest entries due for automatic retry in the exact scope, failed_at
// ASC. Binds: cutoff, max, the queues, shed false, [namespace], limit.
Select dead_letter_auto_retry_select(int64_t cutoff_ms, int32_t max_auto_retries, IdList queues,
                                     const std::optional<std::string>& ns, int64_t limit);

// The full entry a retry rebuilds a job from. Binds: id, 1.
Select dead_letter_by_id_select(const std::string& id);

// (topic, subscription_name, count) per pair that has dead letters.
Select dead_letter_subscription_counts_select();

}  // namespace tarvon::sql
