/*
 * Builds a single Select in place. The constructor fixes the table, the setters for ordering,
 * limit, offset and select list each overwrite their own part, and the where family folds its
 * terms into one clause through where(). Setters return the frame itself so that calls chain, and
 * render() works on a copy, so a frame can be rendered, extended and rendered again.
 */
#include "core/sql/filtered_select.h"

#include <cassert>

#include "core/sql/job_rows.h"

namespace tarvon::sql {

bool filtered_select_table(Table t) {
  switch (t) {
    case Table::jobs:
    case Table::archived_jobs:
    case Table::dead_letter:
    case Table::job_steps:
    case Table::task_logs:
    case Table::task_metrics:
    case Table::periodic_tasks:
    case Table::topic_messages:
    case Table::workers:
    case Table::audit_log:
      return true;
    default:
      return false;
  }
}

FilteredSelect::FilteredSelect(Table table, std::vector<Expr> select_list) {
  assert(filtered_select_table(table));
  statement_.from = table;
  statement_.columns = std::move(select_list);
}

FilteredSelect& FilteredSelect::where(Expr term) {
  // The old clause has to stay the left operand: swapping the two would change the nesting and the
  // order of the binds.
  statement_.where = statement_.where ? and_(std::move(*statement_.where), std::move(term)) : std::move(term);
  return *this;
}

FilteredSelect& FilteredSelect::where_if(std::optional<Expr> term) {
  if (term) where(std::move(*term));
  return *this;
}

FilteredSelect& FilteredSelect::where_all(std::vector<Expr> terms) {
  for (Expr& t : terms) where(std::move(t));
  return *this;
}

FilteredSelect& FilteredSelect::order_by(Ordering ordering) {
  statement_.order_by = std::move(ordering);
  return *this;
}

FilteredSelect& FilteredSelect::limit(int64_t n) {
  statement_.limit = n;
  return *this;
}

FilteredSelect& FilteredSelect::offset(int64_t n) {
  statement_.offset = n;
  return *this;
}

FilteredSelect& FilteredSelect::select(std::vector<Expr> select_list) {
  statement_.columns = std::move(select_list);
  return *this;
}

// The sql:: prefix is needed, since a plain render would find this member and not the free
// function.
Rendered FilteredSelect::render(Dialect dialect) const { return sql::render(Statement(statement_), dialect); }

FilteredSelect jobs_dynamic_select() { return FilteredSelect(Table::jobs, jobs_full_select_columns()); }

}  // namespace tarvon::sql
