/*
 * Builds the statements that shrink or measure dead_letter: id batches for retention, purges and
 * the row cap, the matching counts, and the deletes. The selects pick ids only, and the caller
 * hands those ids to the delete. The two retention passes and their dry-run counts share the
 * predicates before and expired, so a count tests the same condition as its pass.
 */
#include "core/sql/catalog_dead_letter_maintenance.h"

#include <utility>

#include "core/sql/catalog_dead_letter.h"
#include "core/sql/delete_statements.h"
#include "core/sql/filtered_select.h"
#include "core/sql/orderings.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace d = col::dead_letter;

// Entries with their own lifetime are left to expired, so no entry falls under both passes.
Expr before(int64_t cutoff_ms) { return and_(is_null(d::result_ttl_ms), lt(d::failed_at, Bind::int64(cutoff_ms))); }

// An entry failed at 10 with a lifetime of 100 ends at 110 and is expired at 5000; one ending
// exactly at 5000 is not.
Expr expired(int64_t now_ms) {
  return and_(is_not_null(d::result_ttl_ms), ends_before(d::failed_at, d::result_ttl_ms, now_ms));
}

}  // namespace

std::vector<Expr> dead_letter_id_selection() { return {ref(d::id)}; }
Expr dead_letter_expiry() { return add(ref(d::failed_at), ref(d::result_ttl_ms)); }

// Unlike before, this ignores result_ttl_ms: an old entry is picked even if its own lifetime is
// still running.
Select dead_letter_purge_ids_select(int64_t cutoff_ms, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::dead_letter, dead_letter_id_selection());
  q.where(lt(d::failed_at, Bind::int64(cutoff_ms))).where_if(namespace_filter(d::ns, ns)).limit(kJobBatchSize);
  return q.statement();
}

// The id breaks ties in failed_at, so the choice under the limit is deterministic.
Select dead_letter_trim_ids_select(const std::optional<std::string>& ns, int64_t limit) {
  FilteredSelect q(Table::dead_letter, dead_letter_id_selection());
  q.where(namespace_scope(d::ns, ns)).order_by(dead_letter_failed_at_id_asc_order()).limit(limit);
  return q.statement();
}

Select dead_letter_purge_before_ids_select(int64_t cutoff_ms) {
  FilteredSelect q(Table::dead_letter, dead_letter_id_selection());
  q.where(before(cutoff_ms)).limit(kJobBatchSize);
  return q.statement();
}

Select dead_letter_purge_expired_ids_select(int64_t now_ms) {
  FilteredSelect q(Table::dead_letter, dead_letter_id_selection());
  q.where(expired(now_ms)).limit(kJobBatchSize);
  return q.statement();
}

Statement dead_letter_delete_by_ids(IdList ids) { return dead_letter_by_ids_delete(std::move(ids)); }

// Without a namespace the id matches in any namespace, not just the default scope.
Statement dead_letter_delete_one(const std::string& id, const std::optional<std::string>& ns) {
  return dead_letter_filtered_delete(dead_letter_id_test(id), ns);
}

Select dead_letter_by_task_ids_select(const std::string& task_name, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::dead_letter, dead_letter_id_selection());
  q.where(dead_letter_task_name_test(task_name)).where_if(namespace_filter(d::ns, ns)).limit(kJobBatchSize);
  return q.statement();
}

Statement dead_letter_delete_by_id(const std::string& id) { return dead_letter_by_id_delete(id); }

// Uses the same scope term as the trim, so the count covers exactly the rows a trim can pick.
Select dead_letter_count_select(const std::optional<std::string>& ns) {
  FilteredSelect q(Table::dead_letter, {count_star()});
  q.where(namespace_scope(d::ns, ns));
  return q.statement();
}

// Has no batch limit, so the count can exceed the 500 ids of one pass.
Select dead_letter_count_before_select(int64_t cutoff_ms) {
  FilteredSelect q(Table::dead_letter, {count_star()});
  q.where(before(cutoff_ms));
  return q.statement();
}

Select dead_letter_count_expired_select(int64_t now_ms) {
  FilteredSelect q(Table::dead_letter, {count_star()});
  q.where(expired(now_ms));
  return q.statement();
}

}  // namespace tarvon::sql
