#include "core/sql/catalog_jobs_queries.h"

#include <utility>
#include <vector>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/filtered_select.h"
#include "core/sql/job_rows.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace j = col::jobs;

Bind jobs_queries_status_bind(JobStatus s) { return Bind::int32(static_cast<int32_t>(s)); }

// The jobs among `ids` that are in `status` (and in `ns`, when given),
// found by their key: status and namespace are tested unindexed.
Select jobs_among_select(std::vector<Expr> columns, IdList ids, JobStatus status,
                         const std::optional<std::string>& ns) {
  FilteredSelect q(Table::jobs, std::move(columns));
  q.where(jobs_id_in_list_predicate(std::move(ids)))
      .where(jobs_status_unindexed_predicate(static_cast<int32_t>(status)))
      .where_if(jobs_namespace_unindexed_filter(ns));
  return q.statement();
}

}  // namespace

Select jobs_overdue_select(int64_t now_ms, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where(eq(j::status, jobs_queries_status_bind(JobStatus::Running)))
      .where(is_not_null(j::started_at))
      .where(gt(j::timeout_ms, Bind::int64(0)))
      .where(ends_before(j::started_at, j::timeout_ms, now_ms))
      .where_if(namespace_filter(j::ns, ns));
  return q.statement();
}

Select jobs_orphaned_select(IdList ids, const std::optional<std::string>& ns) {
  return jobs_among_select(jobs_dispatch_select_columns(), std::move(ids), JobStatus::Running, ns);
}

Select jobs_live_among_select(IdList ids) {
  FilteredSelect q(Table::jobs, {ref(j::id)});
  q.where(jobs_id_in_list_predicate(std::move(ids)))
      .where(jobs_status_in_list_predicate({static_cast<int32_t>(JobStatus::Pending),
                                            static_cast<int32_t>(JobStatus::Running),
                                            static_cast<int32_t>(JobStatus::Failed)}));
  return q.statement();
}

Select jobs_claimless_running_select(const std::optional<std::string>& ns) {
  namespace ec = col::execution_claims;
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where(eq(j::status, jobs_queries_status_bind(JobStatus::Running)))
      .where(not_(exists(select_from(Table::execution_claims, {fixed("1")}, eq(ec::job_id, j::id)))))
      .where_if(namespace_filter(j::ns, ns));
  return q.statement();
}

Select jobs_page_select(const ListingFilters& filters, int64_t limit, int64_t offset) {
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where_all(jobs_listing_filters(filters, std::nullopt))
      .order_by(jobs_created_at_id_desc_order())
      .limit(limit)
      .offset(offset);
  return q.statement();
}

Select jobs_keyset_select(const ListingFilters& filters, const std::optional<KeysetCursor>& after, int64_t limit) {
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where_all(jobs_listing_filters(filters, after)).order_by(jobs_created_at_id_desc_order()).limit(limit);
  return q.statement();
}

// Written in the terms of idx_jobs_unique_key, which holds exactly the
// pending and running holders of a key: its two namespace expressions (the
// pair stands for "namespace IS NULL" without a namespace, "namespace = ?"
// with one) and its own status list, as literals, so that both databases
// prove the partial index's condition from the statement. Written with the
// plain namespace test and bound statuses, SQLite took idx_jobs_namespace_status
// and walked every pending job of the namespace on each keyed enqueue.
Select jobs_by_unique_key_select(const std::string& unique_key, const std::optional<std::string>& ns) {
  static_assert(static_cast<int32_t>(JobStatus::Pending) == 0 && static_cast<int32_t>(JobStatus::Running) == 1,
                "the literal status list below is the index's own");
  FilteredSelect q(Table::jobs, jobs_select_columns());
  q.where(compare(is_null(j::ns), CmpOp::Eq, param(Bind::boolean(!ns.has_value()))))
      .where(compare(fixed("COALESCE(\"jobs\".\"namespace\", '')"), CmpOp::Eq, param(Bind::text(ns.value_or("")))))
      .where(eq(j::unique_key, Bind::text(unique_key)))
      .where(fixed("(\"jobs\".\"status\" IN (0, 1))"))
      .limit(1);
  return q.statement();
}

Select jobs_dependents_select(IdList ids, const std::optional<std::string>& ns) {
  Select s = jobs_among_select(jobs_select_columns(), std::move(ids), JobStatus::Pending, ns);
  s.order_by = {OrderTerm{j::id, Direction::Asc}};
  return s;
}

Select jobs_by_id_status_select(const std::string& id, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::jobs, jobs_select_columns());
  q.where(eq(j::id, Bind::text(id)))
      .where(jobs_status_unindexed_predicate(static_cast<int32_t>(JobStatus::Running)))
      .where_if(jobs_namespace_unindexed_filter(ns))
      .limit(1);
  return q.statement();
}

Select jobs_status_count(JobStatus status, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::jobs, {count_star()});
  q.where(eq(j::status, jobs_queries_status_bind(status))).where(jobs_namespace_scope_predicate(ns));
  return q.statement();
}

Select jobs_task_status_count(const std::string& task_name, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::jobs, {count_star()});
  q.where(eq(j::task_name, Bind::text(task_name)))
      .where(eq(j::status, jobs_queries_status_bind(JobStatus::Running)))
      .where_if(namespace_filter(j::ns, ns));
  return q.statement();
}

}  // namespace tarvon::sql
