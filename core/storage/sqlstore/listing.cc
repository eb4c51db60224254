// Job listings: offset and keyset pages over jobs, archived_jobs, or both
// merged in memory, and the archive's own listing by completion time. Each
// page query runs on its own pooled connection; a merged listing reads the
// live page first.
#include <optional>
#include <string>
#include <vector>

#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_archive_listings.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/job_listing.h"
#include "core/sql/job_rows.h"
#include "core/sql/orderings.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;
using Jobs = std::vector<Job>;

// The fields are filled by position, so their order here must follow the declaration of
// sql::ListingFilters; swapping two of the same type would still compile and filter on the wrong
// column.
sql::ListingFilters listing_filters(const JobFilters& f) {
  return sql::ListingFilters{f.status,        f.queue,          f.task_name,      f.metadata_like,
                             f.error_like,    f.created_after,  f.created_before, f.ns};
}

// The id travels with the time so that jobs sharing one created_at can still be told apart at a
// page border. Without a cursor the result is nullopt and no starting point is given.
std::optional<sql::KeysetCursor> keyset(const std::optional<JobCursor>& after) {
  if (!after) return std::nullopt;
  return sql::KeysetCursor{after->created_at, after->id};
}

// Both overloads yield the same KeysetCursor type, which no longer says which time it holds; this
// one belongs only with a statement that pages by completed_at.
std::optional<sql::KeysetCursor> keyset(const std::optional<ArchivedJobCursor>& after) {
  if (!after) return std::nullopt;
  return sql::KeysetCursor{after->completed_at, after->id};
}

// The row mapper must fit the columns of the select: live statements go through here, archive
// statements through archived_rows.
Result<Jobs> live_rows(const SqlStore& store, const sql::Select& select) {
  return store.with_connection(
      [&](SqlSession& c) { return sqlstore::select_rows<Job>(c, select, sql::job_from_dispatch_row); });
}

Result<Jobs> archived_rows(const SqlStore& store, const sql::Select& select) {
  return store.with_connection(
      [&](SqlSession& c) { return sqlstore::select_rows<Job>(c, select, sql::archived_job_from_summary_row); });
}

}  // namespace

Result<Jobs> SqlStore::list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const {
  return live_rows(*this, sql::jobs_page_select(listing_filters(filters), limit, offset));
}

Result<Jobs> SqlStore::list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const {
  return archived_rows(*this, sql::archived_jobs_page_select(listing_filters(filters), limit, offset));
}

// The status filter decides which tables can hold matches; only when both can does control leave
// the switch and reach the merge.
Result<Jobs> SqlStore::list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const {
  switch (sql::listing_source(filters.status)) {
    case sql::ListingSource::Live:
      return list_live_jobs_page(filters, limit, offset);
    case sql::ListingSource::Archived:
      return list_archived_jobs_page(filters, limit, offset);
    case sql::ListingSource::Both:
      break;
  }
  // For offset 20 and limit 10, all ten rows may come from one table, so both are read from offset
  // 0 and the offset is applied once, in the merge.
  const int64_t window = sql::merged_page_fetch_limit(offset, limit);
  // Live goes first because the reads share no transaction: a job archived in between can then
  // turn up in both results, where the opposite order could miss it in both.
  auto live = list_live_jobs_page(filters, window, 0);
  if (!live) return live;
  auto archived = list_archived_jobs_page(filters, window, 0);
  if (!archived) return archived;
  return sql::merge_listing_page(std::move(*live), std::move(*archived), offset, limit);
}

Result<Jobs> SqlStore::list_live_jobs_after(const JobFilters& filters, int64_t limit,
                                                 const std::optional<JobCursor>& after) const {
  return live_rows(*this, sql::jobs_keyset_select(listing_filters(filters), keyset(after), limit));
}

// Takes a JobCursor, so it pages the archive by created_at, which lets list_jobs_after hand one
// cursor to both tables.
Result<Jobs> SqlStore::list_archived_jobs_after(const JobFilters& filters, int64_t limit,
                                                     const std::optional<JobCursor>& after) const {
  return archived_rows(*this, sql::archived_jobs_keyset_select(listing_filters(filters), keyset(after), limit));
}

Result<Jobs> SqlStore::list_jobs_after(const JobFilters& filters, int64_t limit,
                                            const std::optional<JobCursor>& after) const {
  // Answers before a connection is taken; the two single-table methods have no such check.
  if (limit <= 0) return Jobs();
  switch (sql::listing_source(filters.status)) {
    case sql::ListingSource::Live:
      return list_live_jobs_after(filters, limit, after);
    case sql::ListingSource::Archived:
      return list_archived_jobs_after(filters, limit, after);
    case sql::ListingSource::Both:
      break;
  }
  // Either table may fill the page alone, so each is asked for the full limit: with 10, up to 20
  // rows are read for a page of 10.
  auto live = list_live_jobs_after(filters, limit, after);
  if (!live) return live;
  auto archived = list_archived_jobs_after(filters, limit, after);
  if (!archived) return archived;
  return sql::merge_listing_after(std::move(*live), std::move(*archived), limit);
}

Result<Jobs> SqlStore::list_archived(int64_t limit, int64_t offset, const OptNs& ns) const {
  return archived_rows(*this, sql::archived_jobs_completed_page_select(ns, limit, offset));
}

// The ArchivedJobCursor selects the completed_at overload of keyset, so cursors from the
// created_at listings don't fit here.
Result<Jobs> SqlStore::list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                                const OptNs& ns) const {
  if (limit < 1) return Jobs();
  return archived_rows(*this, sql::archived_jobs_completed_keyset_select(ns, keyset(after), limit));
}

}  // namespace tarvon
