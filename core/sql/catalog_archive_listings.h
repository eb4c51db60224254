// The archive's listing reads and row-cap statements, on the filtered-select
// frame: the job listing over the archive (offset and keyset pages, the same
// filters in the same order as the live listing), the archive's own listing
// by completion time, and the per-namespace count and oldest-id batch of the
// row cap.
//
// The listings select archived_jobs_summary_select_columns (no payload, no
// result) and take the namespace as an optional filter; the row cap takes
// it in the exact scope, so a trim of the default scope never touches a
// named namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sql/orderings.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// created_at DESC; LIMIT and OFFSET always bound.
Select archived_jobs_page_select(const ListingFilters& filters, int64_t limit, int64_t offset);
// The filters, then the rows after `after` in created_at DESC, id DESC.
Select archived_jobs_keyset_select(const ListingFilters& filters, const std::optional<KeysetCursor>& after,
                                   int64_t limit);
// completed_at DESC, id DESC: the same order as the keyset page, so offset pages
// of jobs archived in one millisecond neither skip nor repeat a row; LIMIT and
// OFFSET always bound.
Select archived_jobs_completed_page_select(const std::optional<std::string>& ns, int64_t limit, int64_t offset);
// The rows after `after` (completed_at, id) in completed_at DESC, id DESC.
Select archived_jobs_completed_keyset_select(const std::optional<std::string>& ns,
                                             const std::optional<KeysetCursor>& after, int64_t limit);
// COUNT(*) of one scope.
Select archived_jobs_namespace_count(const std::optional<std::string>& ns);
// The oldest `limit` ids of one scope, completed_at ASC, id ASC.
Select archived_jobs_trim_ids_select(const std::optional<std::string>& ns, int64_t limit);
// The completion time of the oldest archived job that the window purge
// judges by age (no result lifetime of its own): at most one row, read from
// the head of the completion-time index.
Select archived_jobs_oldest_by_window_select();

}  // namespace tarvon::sql
