// FilteredSelect: the frame of every read that takes optional criteria.
//
// A storage operation starts the frame on one of its ten tables (jobs,
// archived_jobs, dead_letter, job_steps, task_logs, task_metrics,
// periodic_tasks, topic_messages, workers, audit_log), adds filter terms one
// by one (each only when the caller supplied the value), sets the ordering,
// limit, offset and select list, and renders. The first term becomes the
// WHERE clause; each further term wraps the clause so far: ((a) AND (b)),
// then (((a) AND (b)) AND (c)), so the binds follow the order of adding. A
// frame without terms writes no WHERE at all. No row lock, grouping or
// DISTINCT is ever written on this frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/sql/dialect.h"
#include "core/sql/expr.h"
#include "core/sql/render.h"
#include "core/sql/schema.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

class FilteredSelect {
 public:
  FilteredSelect(Table table, std::vector<Expr> select_list);

  // Adds one term (AND with what is there).
  FilteredSelect& where(Expr term);
  // Adds the term when present; an absent term leaves no trace.
  FilteredSelect& where_if(std::optional<Expr> term);
  // Adds every term, in order.
  FilteredSelect& where_all(std::vector<Expr> terms);
  FilteredSelect& order_by(Ordering ordering);
  FilteredSelect& limit(int64_t n);
  FilteredSelect& offset(int64_t n);
  // Replaces the select list.
  FilteredSelect& select(std::vector<Expr> select_list);

  bool has_where() const { return statement_.where.has_value(); }
  const Select& statement() const { return statement_; }
  Rendered render(Dialect dialect) const;

 private:
  Select statement_;
};

// Is `t` one of the ten tables the frame serves?
bool filtered_select_table(Table t);

// The run-time frame over jobs. It starts from jobs_full_select_columns,
// which the operation replaces (select()) by jobs_dispatch_select_columns,
// jobs_select_columns or COUNT(*) before rendering.
FilteredSelect jobs_dynamic_select();

}  // namespace tarvon::sql
