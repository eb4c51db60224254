// render: a Statement written as SQLite or PostgreSQL text, with its binds.
//
// One walk over the statement writes the text, collects the bound values in
// the order of their placeholders and answers the cache test. The rules:
// identifiers quoted per dialect (a quote inside a name doubled); columns
// qualified by their table except where bare names stand (insert column
// lists, conflict targets, the left side of SET); every comparison, null
// test, list test, AND, OR and sum inside its own parentheses; placeholders
// "?" on SQLite and $1..$n in text order on PostgreSQL; list membership as
// one array bind on PostgreSQL and one bind per element on SQLite ("1=0" /
// "1=1" for an empty list); LIMIT and OFFSET always bound (SQLite writes
// " LIMIT -1 " before an OFFSET without a LIMIT); row locks only on
// PostgreSQL.
//
// Rendering is a pure function of its inputs; any thread may render.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sql/bind.h"
#include "core/sql/dialect.h"
#include "core/sql/expr.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

struct Rendered {
  std::string sql;
  std::vector<Bind> binds;  // one per placeholder, in text order
  // May the backend keep this text prepared per connection? No for a
  // PostgreSQL INSERT with an optional slot, a multi-row INSERT, a conflict
  // clause whose action is an update, and a SQLite statement with an
  // IN / NOT IN list longer than 64 values (shorter lists are padded to one
  // of seven lengths); yes otherwise. An UPDATE that leaves out its
  // empty assignments renders one text per set of them, a small fixed
  // number, so it is kept like any fixed-shape statement.
  bool cacheable = true;
};

Rendered render(const Statement& statement, Dialect dialect);

// Pieces rendered alone, for the golden listing and for tests: an
// expression, a list of expressions joined by ", ", an ordering.
Rendered render_fragment(const Expr& e, Dialect dialect);
Rendered render_fragment(const std::vector<Expr>& list, Dialect dialect);
Rendered render_fragment(const Ordering& ordering, Dialect dialect);
// The bare conflict target " (a, b)".
Rendered render_conflict_target(const std::vector<Column>& target, Dialect dialect);

// Appends `name` as an identifier: "name" on PostgreSQL, `name` on SQLite,
// with the dialect's quote character doubled inside.
void write_identifier(std::string& out, std::string_view name, Dialect dialect);

// The emptiness test: does the piece write nothing?
bool is_empty(const InsertValue& v, Dialect dialect);
bool is_empty(const Assignment& a);

}  // namespace tarvon::sql
