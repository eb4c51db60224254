/*
 * Builds the expression trees that statements are made of. Each builder fills a node with a kind
 * and the fields that kind uses, leaves the rest at their defaults, and freezes it behind a shared
 * pointer to const. Larger expressions are put together from smaller ones, and operand positions
 * in args carry the meaning, so their order must match what ExprNode documents. Column and value
 * types are not checked against each other here.
 */
#include "core/sql/expr.h"

#include "core/sql/statement.h"

#include <cassert>

namespace tarvon::sql {

namespace {

// A node must be complete before it comes here, since it is const afterwards and may be shared by
// many trees.
Expr make(ExprNode n) { return Expr(std::make_shared<const ExprNode>(std::move(n))); }

Expr column_node(Expr::Kind kind, Column c) {
  ExprNode n;
  n.kind = kind;
  n.column = c;
  return make(std::move(n));
}

Expr pair(Expr::Kind kind, Expr left, Expr right) {
  ExprNode n;
  n.kind = kind;
  n.args = {std::move(left), std::move(right)};
  return make(std::move(n));
}

// The whole list is kept as one array value whatever its length, so an empty list still makes an
// ordinary node at this point.
Expr list_node(Column c, Bind list, bool negated) {
  ExprNode n;
  n.kind = Expr::Kind::InList;
  n.column = c;
  n.value = std::move(list);
  n.negated = negated;
  return make(std::move(n));
}

Expr aggregate(AggFn fn, Column c) {
  ExprNode n;
  n.kind = Expr::Kind::Aggregate;
  n.column = c;
  n.fn = fn;
  return make(std::move(n));
}

}  // namespace

Expr ref(Column c) { return column_node(Expr::Kind::Column, c); }

Expr param(Bind b) {
  ExprNode n;
  n.kind = Expr::Kind::Param;
  n.value = std::move(b);
  return make(std::move(n));
}

Expr fixed(FixedText t) {
  ExprNode n;
  n.kind = Expr::Kind::Fixed;
  // Only a view is stored. It stays valid because FixedText accepts compile-time literals only,
  // and those live as long as the program.
  n.fixed = t.text;
  return make(std::move(n));
}

Expr compare(Expr lhs, CmpOp op, Expr rhs) {
  ExprNode n;
  n.kind = Expr::Kind::Compare;
  n.op = op;
  n.args = {std::move(lhs), std::move(rhs)};
  return make(std::move(n));
}

Expr eq(Column c, Bind b) { return compare(ref(c), CmpOp::Eq, param(std::move(b))); }
Expr ne(Column c, Bind b) { return compare(ref(c), CmpOp::Ne, param(std::move(b))); }
Expr lt(Column c, Bind b) { return compare(ref(c), CmpOp::Lt, param(std::move(b))); }
Expr le(Column c, Bind b) { return compare(ref(c), CmpOp::Le, param(std::move(b))); }
Expr gt(Column c, Bind b) { return compare(ref(c), CmpOp::Gt, param(std::move(b))); }
Expr ge(Column c, Bind b) { return compare(ref(c), CmpOp::Ge, param(std::move(b))); }
Expr contains(Column c, Bind b) { return compare(ref(c), CmpOp::Contains, param(std::move(b))); }
Expr starts_with(Column c, Bind b) { return compare(ref(c), CmpOp::StartsWith, param(std::move(b))); }
Expr eq(Column a, Column b) { return compare(ref(a), CmpOp::Eq, ref(b)); }

// Select is only forward-declared in expr.h, so moving one into shared storage needs the full type
// from statement.h.
Expr exists(Select subquery) {
  ExprNode n;
  n.kind = Expr::Kind::Exists;
  n.subquery = std::make_shared<const Select>(std::move(subquery));
  return make(std::move(n));
}

// Both alternatives stay in the tree, SQLite's first. As both are plain Expr values, swapping them
// would compile without complaint.
Expr per_dialect(Expr sqlite, Expr postgres) {
  ExprNode n;
  n.kind = Expr::Kind::Dialects;
  n.args = {std::move(sqlite), std::move(postgres)};
  return make(std::move(n));
}

Expr is_null(Column c) { return column_node(Expr::Kind::NullTest, c); }

Expr is_not_null(Column c) {
  ExprNode n;
  n.kind = Expr::Kind::NullTest;
  n.column = c;
  n.negated = true;
  return make(std::move(n));
}

Expr not_(Expr operand) {
  ExprNode n;
  n.kind = Expr::Kind::Not;
  n.args = {std::move(operand)};
  return make(std::move(n));
}

Expr and_(Expr left, Expr right) { return pair(Expr::Kind::And, std::move(left), std::move(right)); }
Expr or_(Expr left, Expr right) { return pair(Expr::Kind::Or, std::move(left), std::move(right)); }

Expr and_chain(std::vector<Expr> terms) {
  assert(!terms.empty());
  Expr chain = terms.front();
  // Starts at 1 because the first term already seeds the chain; a single term is returned as it
  // is, with no AND around it.
  for (size_t i = 1; i < terms.size(); ++i) chain = and_(std::move(chain), std::move(terms[i]));
  return chain;
}

Expr in_list(Column c, std::vector<std::string> values) {
  return list_node(c, Bind::text_array(std::move(values)), false);
}
Expr in_list(Column c, std::vector<int32_t> values) {
  return list_node(c, Bind::int32_array(std::move(values)), false);
}
Expr not_in_list(Column c, std::vector<std::string> values) {
  return list_node(c, Bind::text_array(std::move(values)), true);
}

Expr count_star() {
  ExprNode n;
  n.kind = Expr::Kind::CountStar;
  return make(std::move(n));
}
Expr count_of(Column c) { return aggregate(AggFn::Count, c); }
Expr min_of(Column c) { return aggregate(AggFn::Min, c); }
Expr sum_of(Column c) { return aggregate(AggFn::Sum, c); }

Expr add(Expr left, Expr right) { return pair(Expr::Kind::Add, std::move(left), std::move(right)); }

Expr case_when(Expr condition, Expr then, Expr otherwise) {
  ExprNode n;
  n.kind = Expr::Kind::Case;
  n.args = {std::move(condition), std::move(then), std::move(otherwise)};
  return make(std::move(n));
}

// Flattens the pairs into the same layout case_when uses: two branches become c1, v1, c2, v2,
// otherwise. The length is therefore odd and the last entry is the ELSE. SQL takes the first
// branch that holds, so the order of branches matters.
Expr case_branches(std::vector<std::pair<Expr, Expr>> branches, Expr otherwise) {
  assert(!branches.empty());
  ExprNode n;
  n.kind = Expr::Kind::Case;
  n.args.reserve(branches.size() * 2 + 1);
  for (auto& [condition, then] : branches) {
    n.args.push_back(std::move(condition));
    n.args.push_back(std::move(then));
  }
  n.args.push_back(std::move(otherwise));
  return make(std::move(n));
}

// A CASE is used rather than an AND because SQL does not promise to evaluate the left side of an
// AND first. With now 1000 and start 400, a duration of 500 gives 900 < 1000, true; 700 gives
// 1100, false; the largest int64 fails the condition and yields the false constant without any
// addition. A NULL duration also lands in the ELSE.
Expr ends_before(Column start, Column duration, int64_t now_ms) {
  return case_when(compare(ref(duration), CmpOp::Lt, param(Bind::int64(now_ms))),
                   compare(add(ref(start), ref(duration)), CmpOp::Lt, param(Bind::int64(now_ms))), fixed("(1 = 0)"));
}

// On PostgreSQL the floor is needed because a cast to BIGINT rounds: 12.7 would become 13, an
// instant not yet reached.
Expr store_now_ms() {
  // julianday('now') is built from the host's millisecond clock; the
  // rounding undoes the floating-point step back to epoch milliseconds.
  return per_dialect(fixed("CAST(round((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)"),
                     fixed("CAST(floor(extract(epoch FROM statement_timestamp()) * 1000) AS BIGINT)"));
}

}  // namespace tarvon::sql
