// Orderings, grouping and small select lists, the text filters, and the
// filter chain of the job and archived-job listings.
//
// Every ordering is one fixed unit: callers pick a whole ordering and never
// assemble terms at run time. An ordering over a column that may be NULL
// names where the NULLs go, so that both databases return one order (the
// databases' defaults differ: SQLite sorts NULL lowest, PostgreSQL highest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job.h"
#include "core/sql/expr.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

Ordering jobs_dispatch_fifo_order();   // priority DESC, scheduled_at ASC, id ASC (SQLite: rowid)
Ordering jobs_dispatch_lifo_order();   // priority DESC, scheduled_at DESC, id DESC (SQLite: rowid)
Ordering jobs_created_at_id_asc_order();
Ordering jobs_created_at_id_desc_order();
Ordering archived_jobs_created_at_id_desc_order();
// A row without completed_at counts as older than every completed one: last
// in the newest-first orders, first in the oldest-first one.
Ordering archived_jobs_completed_at_desc_order();
Ordering archived_jobs_completed_at_id_desc_order();
Ordering archived_jobs_completed_at_id_asc_order();
Ordering dead_letter_failed_at_id_asc_order();
Ordering dead_letter_failed_at_id_desc_order();
Ordering topic_messages_id_asc_order();
// Each listing ends on the id, so that rows of one instant list in one order
// on every store, page after page.
Ordering task_logs_logged_at_id_asc_order();
Ordering task_logs_logged_at_id_desc_order();
Ordering task_metrics_recorded_at_id_desc_order();
Ordering topic_subscriptions_created_at_name_asc_order();

// The dispatch ordering of a queue: newest first when its flag is set.
Ordering jobs_dispatch_order(bool newest_first);

std::vector<Expr> jobs_status_count_columns();        // status, count(id)
std::vector<Expr> jobs_queue_status_count_columns();  // queue, status, count(id)
std::vector<Expr> jobs_queue_status_group_by();
std::vector<Expr> jobs_topic_subscription_group_by();
std::vector<Expr> jobs_topic_subscription_status_group_by();
std::vector<Expr> jobs_cancel_requested_namespace_columns();
std::vector<Expr> jobs_status_retry_namespace_columns();

// The column contains the user's text (expr.h contains(): case-sensitive,
// literal), the text bound unchanged.
Expr jobs_metadata_like_predicate(std::string text);
Expr jobs_error_like_predicate(std::string text);
Expr archived_jobs_metadata_like_predicate(std::string text);
Expr archived_jobs_error_like_predicate(std::string text);

// The options of a job or archived-job listing that become filters.
struct ListingFilters {
  std::optional<JobStatus> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;  // text the field must contain
  std::optional<std::string> error_like;
  std::optional<int64_t> created_after;   // inclusive
  std::optional<int64_t> created_before;  // inclusive
  std::optional<std::string> ns;          // optional filter: none means every namespace
};

// The cursor of an "after" page: the last row's sort key and id.
struct KeysetCursor {
  int64_t key = 0;
  std::string id;
};

// The filters of `f` in their fixed order (status, queue, task_name,
// metadata_like, error_like, created_after, created_before, namespace), then
// the keyset predicate when a cursor is given, each only when given.
std::vector<Expr> jobs_listing_filters(const ListingFilters& f, const std::optional<KeysetCursor>& after);
std::vector<Expr> archived_jobs_listing_filters(const ListingFilters& f, const std::optional<KeysetCursor>& after);

}  // namespace tarvon::sql
