/*
 * Builds the paged listings of the archive and the statements that keep it under a row cap, all
 * through FilteredSelect. Offset and keyset forms of a listing share their columns and ordering,
 * so they walk the same sequence of rows. An absent namespace means two things here: the listings
 * then cover every namespace, while the count and the trim cover the default scope alone.
 */
#include "core/sql/catalog_archive_listings.h"

#include <utility>
#include <vector>

#include "core/sql/catalog_archive.h"
#include "core/sql/filtered_select.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace a = col::archived_jobs;

}  // namespace

Select archived_jobs_page_select(const ListingFilters& filters, int64_t limit, int64_t offset) {
  FilteredSelect q(Table::archived_jobs, archived_jobs_summary_select_columns());
  // nullopt stands where the keyset form passes its cursor, so only the listing filters apply and
  // the position comes from OFFSET.
  q.where_all(archived_jobs_listing_filters(filters, std::nullopt))
      .order_by(archived_jobs_created_at_id_desc_order())
      .limit(limit)
      .offset(offset);
  return q.statement();
}

Select archived_jobs_keyset_select(const ListingFilters& filters, const std::optional<KeysetCursor>& after,
                                   int64_t limit) {
  FilteredSelect q(Table::archived_jobs, archived_jobs_summary_select_columns());
  // The cursor travels with the filters and becomes one more term; without one this is the first
  // page.
  q.where_all(archived_jobs_listing_filters(filters, after))
      .order_by(archived_jobs_created_at_id_desc_order())
      .limit(limit);
  return q.statement();
}

Select archived_jobs_completed_page_select(const std::optional<std::string>& ns, int64_t limit, int64_t offset) {
  FilteredSelect q(Table::archived_jobs, archived_jobs_summary_select_columns());
  // where_if adds the term only when namespace_filter yields one, so no namespace means no
  // restriction.
  q.where_if(namespace_filter(a::ns, ns)).order_by(archived_jobs_completed_at_id_desc_order()).limit(limit).offset(offset);
  return q.statement();
}

Select archived_jobs_completed_keyset_select(const std::optional<std::string>& ns,
                                             const std::optional<KeysetCursor>& after, int64_t limit) {
  FilteredSelect q(Table::archived_jobs, archived_jobs_summary_select_columns());
  q.where_if(namespace_filter(a::ns, ns));
  // Here the cursor's key is a completed_at, whereas archived_jobs_keyset_select expects a
  // created_at. A cursor from one listing must not be passed to the other, as both are plain
  // integers and nothing would reject it.
  if (after) q.where(archived_jobs_completed_keyset_after_predicate(after->key, after->id));
  q.order_by(archived_jobs_completed_at_id_desc_order()).limit(limit);
  return q.statement();
}

Select archived_jobs_oldest_by_window_select() {
  FilteredSelect q(Table::archived_jobs, {ref(a::completed_at)});
  // The same kind of row that archived_jobs_before_ids_select judges: completed, with no lifetime
  // of its own. If there is none, the result has no row at all.
  q.where(is_not_null(a::completed_at))
      .where(is_null(a::result_ttl_ms))
      .order_by(archived_jobs_completed_at_id_asc_order())
      .limit(1);
  return q.statement();
}

Select archived_jobs_namespace_count(const std::optional<std::string>& ns) {
  FilteredSelect q(Table::archived_jobs, {count_star()});
  // Must use the same scope predicate as the trim, since the number of rows to trim follows from
  // this count.
  q.where(archived_jobs_namespace_scope_predicate(ns));
  return q.statement();
}

Select archived_jobs_trim_ids_select(const std::optional<std::string>& ns, int64_t limit) {
  FilteredSelect q(Table::archived_jobs, archived_jobs_id_select_column());
  // The id breaks ties in completed_at, so the choice of rows is fixed even when several jobs
  // ended in the same millisecond.
  q.where(archived_jobs_namespace_scope_predicate(ns)).order_by(archived_jobs_completed_at_id_asc_order()).limit(limit);
  return q.statement();
}

}  // namespace tarvon::sql
