#include "core/sql/catalog_periodic.h"

#include "core/sql/filtered_select.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace pt = col::periodic_tasks;
namespace tm = col::task_metrics;

}  // namespace

std::vector<Expr> periodic_tasks_select_columns() {
  return {ref(pt::name),     ref(pt::task_name), ref(pt::cron_expr), ref(pt::args),
          ref(pt::kwargs),   ref(pt::queue),     ref(pt::enabled),   ref(pt::last_run),
          ref(pt::next_run), ref(pt::timezone),  ref(pt::ns)};
}

std::vector<Expr> task_metrics_select_columns() {
  return {ref(tm::id),           ref(tm::task_name), ref(tm::job_id),      ref(tm::wall_time_ns),
          ref(tm::memory_bytes), ref(tm::succeeded), ref(tm::recorded_at), ref(tm::ns)};
}

Expr periodic_tasks_namespace_scope_predicate(const std::optional<std::string>& ns) {
  return ns ? eq(pt::ns, Bind::text(*ns)) : is_null(pt::ns);
}

Select periodic_tasks_list_select(const std::optional<std::string>& ns) {
  FilteredSelect q(Table::periodic_tasks, periodic_tasks_select_columns());
  q.where(periodic_tasks_namespace_scope_predicate(ns));
  return q.statement();
}

Select periodic_tasks_due_select(int64_t now_ms, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::periodic_tasks, periodic_tasks_select_columns());
  q.where(eq(pt::enabled, Bind::boolean(true)))
      .where(le(pt::next_run, Bind::int64(now_ms)))
      .where_if(namespace_filter(pt::ns, ns));
  return q.statement();
}

Select task_metrics_recent_select(int64_t since_ms, const std::optional<std::string>& task_name,
                                  const std::optional<std::string>& ns) {
  FilteredSelect q(Table::task_metrics, task_metrics_select_columns());
  q.where(ge(tm::recorded_at, Bind::int64(since_ms)));
  if (task_name) q.where(eq(tm::task_name, Bind::text(*task_name)));
  q.where_if(namespace_filter(tm::ns, ns)).order_by({{tm::recorded_at, Direction::Desc}});
  return q.statement();
}

}  // namespace tarvon::sql
