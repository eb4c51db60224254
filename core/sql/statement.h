// Statement: the value-typed description of one SQL statement.
//
// A Statement is a SELECT, INSERT (of values or of a select), UPDATE or DELETE built from Expr nodes and
// catalogue identifiers. It holds no dialect: render() in render.h writes it
// as SQLite or PostgreSQL text and collects its binds. The statement
// catalogue builds these; backends render and run them.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/sql/bind.h"
#include "core/sql/expr.h"
#include "core/sql/schema.h"

namespace tarvon::sql {

enum class Direction : uint8_t { Asc, Desc };

// One ORDER BY term: the qualified column and its direction. The claim's
// tie-break term is marked `claim_tiebreak`, written as the claim indexes
// carry it: SQLite orders by the row's rowid (its insertion order, which
// every index carries after its own columns) instead of the column, so an
// index that covers the leading terms also yields the tie order without a
// sort; PostgreSQL by the column in the "C" collation, bytewise, as the
// claim indexes hold it (so that a lookup by id never walks them).
// Where a term puts NULLs. Default leaves it to the database (SQLite sorts
// NULL lowest, PostgreSQL highest): right for a column that is never NULL.
enum class Nulls : uint8_t { Default, First, Last };

struct OrderTerm {
  Column column;
  Direction direction;
  bool claim_tiebreak = false;
  Nulls nulls = Nulls::Default;
};
using Ordering = std::vector<OrderTerm>;

// PostgreSQL row locks. SQLite has none: the renderer writes no lock clause
// for SQLite, whose transactions serialise the same work instead.
// ForKeyShare holds a row against its delete (and key changes) only: other
// updates of it go on, a delete waits for the holder's commit.
enum class RowLock : uint8_t { None, ForUpdate, ForUpdateSkipLocked, ForKeyShare };

// FROM (left LEFT OUTER JOIN right ON condition).
struct Join {
  Table left;
  Table right;
  Expr on;
};

struct Select {
  bool distinct = false;
  std::vector<Expr> columns;
  Table from = Table::jobs;
  std::optional<Join> join;  // when set, the source is the join and `from` is ignored
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  Ordering order_by;
  std::optional<int64_t> limit;  // bound as int8
  std::optional<int64_t> offset;  // bound as int8
  RowLock lock = RowLock::None;
};

// One slot of an insert row. A present value is always bound (possibly as a
// typed NULL); an absent value takes the schema default: PostgreSQL writes
// DEFAULT in its place, SQLite leaves the column out. Only a slot marked
// `optional` may be absent; marking it also tells the cache test that a
// PostgreSQL statement carrying it may render DEFAULT.
struct InsertValue {
  Column column;
  std::optional<Bind> value;
  bool optional = false;
};
using InsertRow = std::vector<InsertValue>;

// column = value on the left of which the bare column stands. An optional
// assignment without a value is left out of its SET list; an always-written
// one must carry a value (a NULL bind when the column is cleared).
struct Assignment {
  Column target;
  std::optional<Expr> value;
  bool optional = false;
};

// ON CONFLICT [(target)] DO NOTHING / DO UPDATE SET assignments. An update
// action whose assignments are all left out renders DO NOTHING.
struct OnConflict {
  std::vector<Column> target;  // empty: no target written
  bool do_update = false;
  std::vector<Assignment> set;
};

// The rows of an INSERT taken from a select: `columns` of the target, filled
// one for one by the select's columns.
struct InsertFromSelect {
  std::vector<Column> columns;
  Select source;
};

// INSERT INTO, or on SQLite REPLACE INTO with `replace`. More than one row
// makes a multi-row insert (on SQLite every row must leave out the same
// slots); a row with no present value on SQLite writes DEFAULT VALUES. With
// `from_select` the rows are the select's and `rows` stays empty.
struct Insert {
  Table table = Table::jobs;
  std::vector<InsertRow> rows;
  bool replace = false;
  std::optional<OnConflict> conflict;
  std::vector<Expr> returning;
  std::optional<InsertFromSelect> from_select;
};

// With `returning`, the rows the update changed come back as they are
// after it (a read and a write in one statement).
struct Update {
  Table table = Table::jobs;
  std::vector<Assignment> set;
  std::optional<Expr> where;
  std::vector<Expr> returning;
};

struct Delete {
  Table table = Table::jobs;
  std::optional<Expr> where;
};

using Statement = std::variant<Select, Insert, Update, Delete>;

}  // namespace tarvon::sql
