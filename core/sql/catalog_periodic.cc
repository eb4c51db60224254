/*
 * Builds the reads of periodic tasks and task metrics as statement trees; nothing is run here.
 * Conditions are added in the order their binds must appear, and optional ones are left out
 * entirely when their argument is absent.
 */
#include "core/sql/catalog_periodic.h"
#include "core/sql/insert_rows.h"

#include "core/sql/filtered_select.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace pt = col::periodic_tasks;
namespace met = col::task_metrics;

}  // namespace

std::vector<Expr> periodic_tasks_select_columns() { return record_select_list(periodic_tasks_columns); }

std::vector<Expr> task_metrics_select_columns() { return record_select_list(task_metrics_columns); }

Expr periodic_tasks_namespace_scope_predicate(const std::optional<std::string>& ns) {
  return namespace_scope(pt::ns, ns);
}

// Has no ORDER BY, so callers must not rely on the order of rows.
Select periodic_tasks_list_select(const std::optional<std::string>& ns) {
  FilteredSelect q(Table::periodic_tasks, periodic_tasks_select_columns());
  q.where(periodic_tasks_namespace_scope_predicate(ns));
  return q.statement();
}

Select periodic_tasks_due_select(int64_t now_ms, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::periodic_tasks, periodic_tasks_select_columns());
  // Binds come out as enabled, now, then the namespace if given. A task with a NULL next_run is
  // not due, since the comparison with NULL is not true.
  q.where(eq(pt::enabled, Bind::boolean(true)))
      .where(le(pt::next_run, Bind::int64(now_ms)))
      .where_if(namespace_filter(pt::ns, ns));
  return q.statement();
}

Select task_metrics_recent_select(int64_t since_ms, const std::optional<std::string>& task_name,
                                  const std::optional<std::string>& ns) {
  FilteredSelect q(Table::task_metrics, task_metrics_select_columns());
  q.where(ge(met::recorded_at, Bind::int64(since_ms)));
  // Must stay ahead of the namespace condition to keep the bind order.
  if (task_name) q.where(eq(met::task_name, Bind::text(*task_name)));
  q.where_if(namespace_filter(met::ns, ns)).order_by(task_metrics_recorded_at_id_desc_order());
  return q.statement();
}

}  // namespace tarvon::sql
