/*
 * Supplies the fixed parts from which job, archive, log and topic queries are put together:
 * orderings, grouping lists, text filters and the listing filter chains. Both chains run through
 * one helper that gets its table's columns as a struct, so live and archived listings filter by
 * the same rules. A chain yields separate conditions for the caller to combine with AND, and a
 * page cursor adds one more at the end. That cursor condition works only with the matching
 * created_at and id descending order, which the caller picks separately.
 */
#include "core/sql/orderings.h"

#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

constexpr Direction kAsc = Direction::Asc;
constexpr Direction kDesc = Direction::Desc;
namespace j = col::jobs;
namespace a = col::archived_jobs;
namespace d = col::dead_letter;

// The columns of one listed table that the listing filters use.
struct ListingColumns {
  // The two constants below fill these members by position. All seven have the same type, so the
  // compiler would not notice two columns swapped; keep the order here and in both initializers
  // alike.
  Column status, queue, task_name, metadata, error, created_at, ns;
};
constexpr ListingColumns kJobsListing{j::status, j::queue, j::task_name, j::metadata, j::error, j::created_at, j::ns};
constexpr ListingColumns kArchivedListing{a::status,   a::queue,      a::task_name, a::metadata,
                                          a::error,    a::created_at, a::ns};

// A term is added when its option holds a value, even an empty string: an empty metadata_like
// still drops rows with NULL metadata. With no option set the result is empty and restricts
// nothing.
std::vector<Expr> listing_filters(const ListingColumns& c, const ListingFilters& f) {
  std::vector<Expr> out;
  // The enum is stored as its number, so it is cast before binding.
  if (f.status) out.push_back(eq(c.status, Bind::int32(static_cast<int32_t>(*f.status))));
  if (f.queue) out.push_back(eq(c.queue, Bind::text(*f.queue)));
  if (f.task_name) out.push_back(eq(c.task_name, Bind::text(*f.task_name)));
  if (f.metadata_like) out.push_back(contains(c.metadata, Bind::text(*f.metadata_like)));
  if (f.error_like) out.push_back(contains(c.error, Bind::text(*f.error_like)));
  // Both bounds may be set at once: 20 and 20 give created_at >= 20 and created_at <= 20, which
  // keeps just the rows at 20.
  if (f.created_after) out.push_back(ge(c.created_at, Bind::int64(*f.created_after)));
  if (f.created_before) out.push_back(le(c.created_at, Bind::int64(*f.created_before)));
  // A listing without a namespace spans them all, so this uses the optional filter and not
  // namespace_scope, which would narrow it to rows with a NULL namespace.
  if (auto ns = namespace_filter(c.ns, f.ns)) out.push_back(std::move(*ns));
  return out;
}

}  // namespace

// Ties are broken by id; on SQLite by rowid, the order idx_jobs_due
// already carries (the same as id order for the time-ordered ids of one
// process), so a backlog sharing one scheduled_at needs no sort per claim;
// on PostgreSQL by the id's bytes, as the claim indexes hold it.
Ordering jobs_dispatch_fifo_order() {
  // The true on the id term asks for the tie-break described above; the orderings that serve
  // listings leave it off. A job of priority 5 goes before one of priority 1 whatever their times,
  // and within one priority scheduled_at 100 goes before 200.
  return {{j::priority, kDesc}, {j::scheduled_at, kAsc}, {j::id, kAsc, true}};
}
Ordering jobs_dispatch_lifo_order() {
  // Priority stays descending; only the time and the tie-break turn round. Newest first therefore
  // holds within one priority and never lifts a job above a more urgent one.
  return {{j::priority, kDesc}, {j::scheduled_at, kDesc}, {j::id, kDesc, true}};
}
Ordering jobs_created_at_id_asc_order() { return {{j::created_at, kAsc}, {j::id, kAsc}}; }
// jobs_keyset_after_predicate continues this exact order. Changing a direction or the tie-break
// here without changing the predicate would make pages skip or repeat rows.
Ordering jobs_created_at_id_desc_order() { return {{j::created_at, kDesc}, {j::id, kDesc}}; }
Ordering archived_jobs_created_at_id_desc_order() { return {{a::created_at, kDesc}, {a::id, kDesc}}; }
// Has no tie-break, so rows with equal completed_at come in no fixed order. The false only fills
// the flag's place to reach the NULL placement.
Ordering archived_jobs_completed_at_desc_order() { return {{a::completed_at, kDesc, false, Nulls::Last}}; }
Ordering archived_jobs_completed_at_id_desc_order() {
  return {{a::completed_at, kDesc, false, Nulls::Last}, {a::id, kDesc}};
}
Ordering archived_jobs_completed_at_id_asc_order() {
  // The exact reverse of the descending order above, NULL placement included, so reading one
  // backwards gives the other.
  return {{a::completed_at, kAsc, false, Nulls::First}, {a::id, kAsc}};
}
Ordering dead_letter_failed_at_id_asc_order() { return {{d::failed_at, kAsc}, {d::id, kAsc}}; }
Ordering dead_letter_failed_at_id_desc_order() { return {{d::failed_at, kDesc}, {d::id, kDesc}}; }
Ordering topic_messages_id_asc_order() { return {{col::topic_messages::id, kAsc}}; }
Ordering task_logs_logged_at_id_asc_order() {
  return {{col::task_logs::logged_at, kAsc}, {col::task_logs::id, kAsc}};
}
Ordering task_logs_logged_at_id_desc_order() {
  return {{col::task_logs::logged_at, kDesc}, {col::task_logs::id, kDesc}};
}
Ordering task_metrics_recorded_at_id_desc_order() {
  return {{col::task_metrics::recorded_at, kDesc}, {col::task_metrics::id, kDesc}};
}
Ordering topic_subscriptions_created_at_name_asc_order() {
  return {{col::topic_subscriptions::created_at, kAsc}, {col::topic_subscriptions::subscription_name, kAsc}};
}

// The flag changes only the order within a priority, since both orderings begin with priority
// descending.
Ordering jobs_dispatch_order(bool newest_first) {
  return newest_first ? jobs_dispatch_lifo_order() : jobs_dispatch_fifo_order();
}

// Status stands beside an aggregate, so the statement has to group by it; otherwise PostgreSQL
// rejects the query and SQLite returns a single row.
std::vector<Expr> jobs_status_count_columns() { return {ref(j::status), count_of(j::id)}; }
std::vector<Expr> jobs_queue_status_count_columns() { return {ref(j::queue), ref(j::status), count_of(j::id)}; }
// Holds the two plain columns of jobs_queue_status_count_columns. The lists have to change
// together, or the counts no longer belong to one queue and status.
std::vector<Expr> jobs_queue_status_group_by() { return {ref(j::queue), ref(j::status)}; }
std::vector<Expr> jobs_topic_subscription_group_by() { return {ref(j::topic), ref(j::subscription_name)}; }
// Adds status to the pair above, so each subscription splits into one group per status it has jobs
// in.
std::vector<Expr> jobs_topic_subscription_status_group_by() {
  return {ref(j::topic), ref(j::subscription_name), ref(j::status)};
}
std::vector<Expr> jobs_cancel_requested_namespace_columns() { return {ref(j::cancel_requested), ref(j::ns)}; }
std::vector<Expr> jobs_status_retry_namespace_columns() {
  return {ref(j::status), ref(j::retry_count), ref(j::ns)};
}

Expr jobs_metadata_like_predicate(std::string text) { return contains(j::metadata, Bind::text(std::move(text))); }
Expr jobs_error_like_predicate(std::string text) { return contains(j::error, Bind::text(std::move(text))); }
Expr archived_jobs_metadata_like_predicate(std::string text) {
  return contains(a::metadata, Bind::text(std::move(text)));
}
Expr archived_jobs_error_like_predicate(std::string text) {
  return contains(a::error, Bind::text(std::move(text)));
}

// The cursor's key is read as a created_at. A status filter with the cursor (1000, "b") gives two
// terms, the status test and then the keyset test, so the page continues within the filtered rows.
std::vector<Expr> jobs_listing_filters(const ListingFilters& f, const std::optional<KeysetCursor>& after) {
  std::vector<Expr> out = listing_filters(kJobsListing, f);
  if (after) out.push_back(jobs_keyset_after_predicate(after->key, after->id));
  return out;
}

// The cursor key is created_at here too, even though archived rows can also be sorted by
// completed_at; that order has its own predicate, archived_jobs_completed_keyset_after_predicate.
std::vector<Expr> archived_jobs_listing_filters(const ListingFilters& f, const std::optional<KeysetCursor>& after) {
  std::vector<Expr> out = listing_filters(kArchivedListing, f);
  if (after) out.push_back(archived_jobs_keyset_after_predicate(after->key, after->id));
  return out;
}

}  // namespace tarvon::sql
