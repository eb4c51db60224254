// The periodic-task and task-metric reads.
//
// Periodic tasks are scoped exactly: a listing without a namespace returns
// only the tasks stored without one. The due listing, by contrast, takes the
// namespace as an optional filter: without one it covers every namespace.
// Task metrics take their task and namespace as optional filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/expr.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// name, task_name, cron_expr, args, kwargs, queue, enabled, last_run,
// next_run, timezone, namespace: a PeriodicEntry.
std::vector<Expr> periodic_tasks_select_columns();
// id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at,
// namespace: a MetricEntry.
std::vector<Expr> task_metrics_select_columns();

// (namespace = ?) with a namespace, (namespace IS NULL) without one.
Expr periodic_tasks_namespace_scope_predicate(const std::optional<std::string>& ns);

// The tasks of one scope, in the store's order.
Select periodic_tasks_list_select(const std::optional<std::string>& ns);
// The enabled tasks whose next_run is at or before now (equality is due);
// with a namespace, only that namespace's.
Select periodic_tasks_due_select(int64_t now_ms, const std::optional<std::string>& ns);

// The metrics recorded at or after `since_ms`, newest first; binds since,
// then the task and the namespace when given.
Select task_metrics_recent_select(int64_t since_ms, const std::optional<std::string>& task_name,
                                  const std::optional<std::string>& ns);

}  // namespace tarvon::sql
