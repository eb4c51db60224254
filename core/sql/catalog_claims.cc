/*
 * Builds the reads that coordinate workers: registry lookups, claims on running jobs, and the
 * dependency edges between jobs. These are statement values only; running them, cutting long id
 * lists into chunks and judging the rows is left to the caller. The dependency reads follow edges
 * in both directions, so it matters whether the ids passed are the waiting jobs or the jobs waited
 * for.
 */
#include "core/sql/catalog_claims.h"

#include <cassert>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/insert_rows.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace w = col::workers;
namespace c = col::execution_claims;
namespace dep = col::job_dependencies;

constexpr int32_t kComplete = static_cast<int32_t>(JobStatus::Complete);

// job_id of the edges of `job_ids` whose dependency `table` holds with a
// status other than complete (`status` is that table's status column, `id`
// its id).
Select waiting_on(Table table, Column id, Column status, IdList job_ids) {
  // An edge is reported when its dependency has any status but complete, so a dead or cancelled
  // one keeps the job waiting as well. The ids are bound before the status.
  Select s = select_from(Table::job_dependencies, {ref(dep::job_id)},
                         and_(job_dependencies_job_id_in_predicate(std::move(job_ids)),
                              ne(status, Bind::int32(kComplete))));
  // The join keeps only edges whose dependency is in this table. A dependency found in neither
  // table gives no row in either form, so a job is free only when both forms leave it out.
  s.join = Join{Table::job_dependencies, table, eq(id, dep::depends_on_job_id)};
  return s;
}

}  // namespace

std::vector<Expr> workers_select_columns() { return record_select_list(workers_columns); }
std::vector<Expr> execution_claims_job_deadline_columns() { return {ref(c::job_id), ref(c::settle_deadline_ms)}; }
std::vector<Expr> execution_claims_job_worker_columns() { return {ref(c::job_id), ref(c::worker_id)}; }
std::vector<Expr> execution_claims_worker_epoch_columns() { return {ref(c::worker_id), ref(c::epoch)}; }
std::vector<Expr> execution_claims_returning_job_epoch() { return {ref(c::job_id), ref(c::epoch)}; }

Select workers_status_by_id_select(const std::string& worker_id, const std::optional<std::string>& ns) {
  // The id alone does not identify a worker: the same id can be registered in several namespaces,
  // and without ns the default one is looked up.
  return select_from(Table::workers, {ref(w::status)}, workers_key_predicate(worker_id, ns), 1);
}

Select workers_process_by_id_select(const std::string& worker_id, const std::optional<std::string>& ns) {
  return select_from(Table::workers, {ref(w::hostname), ref(w::pid), ref(w::process_identity), ref(w::run_token)},
                     workers_key_predicate(worker_id, ns), 1);
}

Select workers_beats_select() {
  // No filter on status or age: the caller gets every registered worker and decides which
  // heartbeats are too old.
  return select_from(Table::workers, {ref(w::worker_id), ref(w::last_heartbeat), store_now_ms(), ref(w::ns)});
}

Select execution_claims_overdue_select(IdList job_ids) {
  // The deadline is returned but not compared with the time, so claims whose deadline is still
  // ahead come back too and the caller must do the comparison.
  return select_from(
      Table::execution_claims, execution_claims_job_deadline_columns(),
      and_(execution_claims_job_id_in_predicate(std::move(job_ids)), is_not_null(c::settle_deadline_ms)));
}

std::optional<Select> execution_claims_orphaned_select(IdList live_worker_ids) {
  if (live_worker_ids.empty()) return std::nullopt;
  // The list has to be complete. With w1, w2 and w3 alive but only w1 and w3 listed, the claims of
  // w2 would come back as orphaned while w2 is still running them.
  return select_from(Table::execution_claims, execution_claims_job_worker_columns(),
                     not_(execution_claims_worker_id_in_predicate(std::move(live_worker_ids))));
}

Select execution_claims_owned_select(const std::string& worker_id) {
  return select_from(Table::execution_claims, execution_claims_job_worker_columns(),
                     eq(c::worker_id, Bind::text(worker_id)));
}

Select execution_claims_fence_select(const std::string& job_id) {
  // Selects by job and not by worker, so a worker can compare both the owner and the epoch with
  // its own and notice that the claim has passed to another.
  return select_from(Table::execution_claims, execution_claims_worker_epoch_columns(),
                     eq(c::job_id, Bind::text(job_id)), 1);
}

Select execution_claims_claimed_ids_select(IdList job_ids) {
  // Listed jobs without a claim are simply missing from the result.
  return select_from(Table::execution_claims, {ref(c::job_id)},
                     execution_claims_job_id_in_predicate(std::move(job_ids)));
}

Select job_dependencies_prerequisites_select(const std::string& job_id) {
  return select_from(Table::job_dependencies, {ref(dep::depends_on_job_id)}, eq(dep::job_id, Bind::text(job_id)));
}

Select job_dependencies_dependents_select(const std::string& job_id) {
  return select_from(Table::job_dependencies, {ref(dep::job_id)}, eq(dep::depends_on_job_id, Bind::text(job_id)));
}

Select job_dependencies_any_dependent_select(IdList job_ids) {
  // Checked only where assert is compiled in. The limit takes one more bind than the ids, so a
  // statement holds up to kSqliteIdChunk + 1 values.
  assert(job_ids.size() <= kSqliteIdChunk);
  // LIMIT 1 turns this into an existence test: one edge is enough, and the selected id only serves
  // to give back a row.
  return select_from(Table::job_dependencies, {ref(dep::id)},
                     job_dependencies_depends_on_job_id_in_predicate(std::move(job_ids)), 1);
}

Select job_dependencies_dependents_of_select(IdList job_ids) {
  return select_from(Table::job_dependencies, {ref(dep::job_id)},
                     job_dependencies_depends_on_job_id_in_predicate(std::move(job_ids)));
}

Select job_dependencies_edges_of_select(IdList job_ids) {
  // The filter is on depends_on_job_id, so job_ids are the prerequisites. Returning both ends
  // tells the caller which prerequisite each dependent belongs to, which the select above cannot.
  return select_from(Table::job_dependencies, {ref(dep::job_id), ref(dep::depends_on_job_id)},
                     job_dependencies_depends_on_job_id_in_predicate(std::move(job_ids)));
}

Select job_dependencies_waiting_on_live_select(IdList job_ids) {
  // Unlike the selects above, job_ids here are the waiting jobs, matched on job_id.
  return waiting_on(Table::jobs, col::jobs::id, col::jobs::status, std::move(job_ids));
}

Select job_dependencies_waiting_on_archived_select(IdList job_ids) {
  return waiting_on(Table::archived_jobs, col::archived_jobs::id, col::archived_jobs::status, std::move(job_ids));
}

}  // namespace tarvon::sql
