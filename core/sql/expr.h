// Expr: one value-typed node of a statement's expression tree.
//
// Column references, bound values, comparisons, null tests, negation, AND
// and OR pairs, list membership, aggregates, sums and CASE. An Expr is an
// immutable value: copying it shares the subtree, so pieces of the statement
// catalogue can be built once and reused in many statements. Identifiers come
// only from the catalogue in schema.h; values only ever travel as binds.
// Rendering (the text, the binds, the cache answer) is render.h's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sql/bind.h"
#include "core/sql/schema.h"

namespace tarvon::sql {

enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Contains, StartsWith };
enum class AggFn : uint8_t { Count, Min, Sum };

// A fixed piece of SQL text, such as the "1" of SELECT 1. Only a
// compile-time literal can become one.
struct FixedText {
  consteval FixedText(const char* s) : text(s) {}
  std::string_view text;
};

struct ExprNode;
struct Select;

class Expr {
 public:
  enum class Kind : uint8_t {
    Column,     // table.column
    Param,      // one bound value
    Compare,    // (lhs op rhs)
    NullTest,   // (column IS [NOT] NULL)
    Not,        //  NOT operand
    And,        // (left AND right)
    Or,         // (left OR right)
    InList,     // (column = ANY($n)) / (column IN (?, ?)) / (1=0), negated forms too
    CountStar,  // COUNT(*)
    Aggregate,  // count(column), min(column), sum(column)
    Add,        // (left + right)
    Case,       // CASE WHEN (cond) THEN (a) [WHEN ...] ELSE (b) END
    Fixed,      // fixed text
    Exists,     // EXISTS (subquery)
    Dialects,   // one expression on SQLite, another on PostgreSQL
  };

  explicit Expr(std::shared_ptr<const ExprNode> node) : node_(std::move(node)) {}

  Kind kind() const;
  const ExprNode& node() const { return *node_; }

 private:
  std::shared_ptr<const ExprNode> node_;
};

struct ExprNode {
  Expr::Kind kind = Expr::Kind::Fixed;
  Column column{Table::jobs, ""};  // Column, NullTest, InList, Aggregate
  CmpOp op = CmpOp::Eq;            // Compare
  AggFn fn = AggFn::Count;         // Aggregate
  bool negated = false;            // NullTest: IS NOT NULL; InList: NOT IN / != ALL
  Bind value = Bind::null(BindType::Text);  // Param; InList: the list as an array
  std::string_view fixed;                   // Fixed
  std::vector<Expr> args;  // Compare (lhs, rhs), Not (x), And/Or/Add (l, r), Case (cond, then, ..., else),
                           // Dialects (SQLite's, PostgreSQL's)
  std::shared_ptr<const Select> subquery;  // Exists
};

inline Expr::Kind Expr::kind() const { return node_->kind; }

// A qualified column reference.
Expr ref(Column c);
// One placeholder bound to `b`.
Expr param(Bind b);
Expr fixed(FixedText t);

Expr compare(Expr lhs, CmpOp op, Expr rhs);
// column op ?, the one value bound as given.
Expr eq(Column c, Bind b);
Expr ne(Column c, Bind b);
Expr lt(Column c, Bind b);
Expr le(Column c, Bind b);
Expr gt(Column c, Bind b);
Expr ge(Column c, Bind b);
// The column's text holds the bound text as written: case-sensitive, with
// no character of it taken as a wildcard; an empty text is held by every
// present value, a NULL column by none. SQLite instr(column, ?) > 0,
// PostgreSQL strpos(column, $n) > 0.
Expr contains(Column c, Bind b);
// The column's text begins with the bound text, compared character for
// character: case-sensitive, no wildcard (never LIKE); an empty text begins
// every present value. substr(column, 1, length(?)) = ?, the text bound twice.
Expr starts_with(Column c, Bind b);
// column = column.
Expr eq(Column a, Column b);
// EXISTS (subquery): the subquery may name columns of the statement around it.
Expr exists(Select subquery);

Expr is_null(Column c);
Expr is_not_null(Column c);

// `sqlite` written on SQLite, `postgres` on PostgreSQL: for a test whose
// terms must match an index that each database builds in its own way. Only
// the written one's binds are bound.
Expr per_dialect(Expr sqlite, Expr postgres);

Expr not_(Expr operand);
Expr and_(Expr left, Expr right);
Expr or_(Expr left, Expr right);
// a AND b AND c nested to the left: ((a AND b) AND c). Needs at least one term.
Expr and_chain(std::vector<Expr> terms);

// Membership of a column in a list (an id list or a status list); the
// negated forms test that the column is none of the values.
Expr in_list(Column c, std::vector<std::string> values);
Expr in_list(Column c, std::vector<int32_t> values);
Expr not_in_list(Column c, std::vector<std::string> values);

Expr count_star();
Expr count_of(Column c);
Expr min_of(Column c);
Expr sum_of(Column c);

Expr add(Expr left, Expr right);
Expr case_when(Expr condition, Expr then, Expr otherwise);
// CASE WHEN (c1) THEN (v1) WHEN (c2) THEN (v2) ... ELSE (otherwise) END: one
// flat CASE for many branches (a value per row of a batch). Needs at least
// one branch.
Expr case_branches(std::vector<std::pair<Expr, Expr>> branches, Expr otherwise);

// (start + duration) < now for a stored instant `start` and a user-supplied
// duration, written so that an extreme duration never overflows: the sum is
// only computed when the duration is below `now` (instants the store writes
// are non-negative), and a larger one can never make the sum fall before now.
// PostgreSQL raises on bigint overflow, and one such row would otherwise fail
// every statement that scans it.
Expr ends_before(Column start, Column duration, int64_t now_ms);

// The store's own clock, in milliseconds since the epoch, read by the
// statement itself: what decides who owns something by time (a worker's
// liveness, a lock, a lease) is stamped and compared with this, never with
// the clock of the machine that sends the statement. PostgreSQL reads
// statement_timestamp() (the server's time when the statement began, not
// the start of its transaction); SQLite reads the host's clock ('now',
// fixed for the statement too), which every process of one database file
// shares. Every use in one statement reads the same instant. No bind: the
// text is fixed.
Expr store_now_ms();

}  // namespace tarvon::sql
