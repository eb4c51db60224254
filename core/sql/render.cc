#include "core/sql/render.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

namespace tarvon::sql {

namespace {

std::string_view op_text(CmpOp op) {
  switch (op) {
    case CmpOp::Eq:
      return " = ";
    case CmpOp::Ne:
      return " != ";
    case CmpOp::Lt:
      return " < ";
    case CmpOp::Le:
      return " <= ";
    case CmpOp::Gt:
      return " > ";
    case CmpOp::Ge:
      return " >= ";
    case CmpOp::Contains:
    case CmpOp::StartsWith:
      break;  // a function call, written by Writer::expr
  }
  return " ";
}

std::string_view aggregate_name(AggFn fn) {
  switch (fn) {
    case AggFn::Count:
      return "count(";
    case AggFn::Min:
      return "min(";
    case AggFn::Sum:
      return "sum(";
  }
  return "(";
}

// The one walk: text, binds and cache answer together.
class Writer {
 public:
  // One allocation for the text of nearly every statement (a whole-job
  // select is some 900 characters) instead of one per doubling.
  explicit Writer(Dialect d) : d_(d) { out_.sql.reserve(1024); }

  Rendered finish() && { return std::move(out_); }

  void text(std::string_view s) { out_.sql += s; }
  void ident(std::string_view name) { write_identifier(out_.sql, name, d_); }
  void qualified(Column c) {
    ident(table_name(c.table()));
    text(".");
    ident(c.name());
  }
  void bare(Column c) { ident(c.name()); }

  void placeholder(Bind b) {
    if (d_ == Dialect::Postgres) {
      text("$");
      text(std::to_string(++counter_));
    } else {
      text("?");
    }
    out_.binds.push_back(std::move(b));
  }

  void expr(const Expr& e);
  void expr_list(const std::vector<Expr>& list);
  void ordering(const Ordering& o);
  void bare_columns(const std::vector<Column>& cols);
  void select(const Select& s);
  void insert(const Insert& s);
  void update(const Update& s);
  void remove(const Delete& s);

 private:
  void in_list(const ExprNode& n);
  void sqlite_list_elements(const Bind& list, size_t slots);
  void limit_offset(const Select& s);
  void insert_row(const InsertRow& row, bool with_columns);
  void conflict(const OnConflict& c);
  void assignments(const std::vector<Assignment>& set);

  Dialect d_;
  uint32_t counter_ = 0;
  Rendered out_;
};

void Writer::expr(const Expr& e) {
  const ExprNode& n = e.node();
  switch (n.kind) {
    case Expr::Kind::Column:
      qualified(n.column);
      return;
    case Expr::Kind::Param:
      placeholder(n.value);
      return;
    case Expr::Kind::Fixed:
      text(n.fixed);
      return;
    case Expr::Kind::Compare:
      if (n.op == CmpOp::Contains) {
        // Neither LIKE keeps the contract's rule: SQLite's folds ASCII case,
        // and both read "%" and "_" in the user's text as wildcards.
        text(d_ == Dialect::Postgres ? "(strpos(" : "(instr(");
        expr(n.args[0]);
        text(", ");
        expr(n.args[1]);
        text(") > 0)");
        return;
      }
      if (n.op == CmpOp::StartsWith) {
        // Leading characters, not LIKE: "%" and "_" stand for themselves
        // and case counts on both databases. The text is bound twice.
        text("(substr(");
        expr(n.args[0]);
        text(", 1, length(");
        expr(n.args[1]);
        text(")) = ");
        expr(n.args[1]);
        text(")");
        return;
      }
      text("(");
      expr(n.args[0]);
      text(op_text(n.op));
      expr(n.args[1]);
      text(")");
      return;
    case Expr::Kind::NullTest:
      text("(");
      qualified(n.column);
      text(n.negated ? " IS NOT NULL" : " IS NULL");
      text(")");
      return;
    case Expr::Kind::Not:
      text(" NOT ");
      expr(n.args[0]);
      return;
    case Expr::Kind::And:
    case Expr::Kind::Or:
    case Expr::Kind::Add:
      text("(");
      expr(n.args[0]);
      text(n.kind == Expr::Kind::And ? " AND " : n.kind == Expr::Kind::Or ? " OR " : " + ");
      expr(n.args[1]);
      text(")");
      return;
    case Expr::Kind::InList:
      in_list(n);
      return;
    case Expr::Kind::CountStar:
      text("COUNT(*)");
      return;
    case Expr::Kind::Aggregate:
      text(aggregate_name(n.fn));
      qualified(n.column);
      text(")");
      return;
    case Expr::Kind::Dialects:
      expr(n.args[d_ == Dialect::Postgres ? 1 : 0]);
      return;
    case Expr::Kind::Exists:
      text("EXISTS (");
      select(*n.subquery);
      text(")");
      return;
    case Expr::Kind::Case:
      // Many branches: the text changes with their number.
      if (n.args.size() > 3) out_.cacheable = false;
      text("CASE");
      for (size_t i = 0; i + 1 < n.args.size(); i += 2) {
        text(" WHEN (");
        expr(n.args[i]);
        text(") THEN (");
        expr(n.args[i + 1]);
        text(")");
      }
      text(" ELSE (");
      expr(n.args.back());
      text(") END");
      return;
  }
}

// A SQLite IN / NOT IN list of n values (n >= 1) takes the smallest power
// of two >= n placeholders while that is at most kMaxPaddedList, the extra
// ones repeating the last value: a value listed twice changes neither test,
// and the statement then has one of seven texts, which the connection keeps
// prepared, instead of a text of its own for every length (preparing costs
// SQLite more than running such a statement). Longer lists are written as
// they are.
constexpr size_t kMaxPaddedList = 64;

size_t sqlite_list_slots(size_t n) {
  if (n > kMaxPaddedList) return n;
  size_t slots = 1;
  while (slots < n) slots *= 2;
  return slots;
}

size_t list_size(const Bind& list) {
  return list.type() == BindType::TextArray ? list.as_text_array().size() : list.as_int32_array().size();
}

void Writer::in_list(const ExprNode& n) {
  text("(");
  if (d_ == Dialect::Postgres) {
    qualified(n.column);
    text(n.negated ? " != ALL(" : " = ANY(");
    placeholder(n.value);
    text(")");
  } else if (list_size(n.value) == 0) {
    // No column and no list: the test is decided without the table.
    text(n.negated ? "1=1" : "1=0");
  } else {
    qualified(n.column);
    text(n.negated ? " NOT IN (" : " IN (");
    const size_t slots = sqlite_list_slots(list_size(n.value));
    sqlite_list_elements(n.value, slots);
    text(")");
    // Past the padded lengths the text changes with the length of the list.
    if (slots > kMaxPaddedList) out_.cacheable = false;
  }
  text(")");
}

void Writer::sqlite_list_elements(const Bind& list, size_t slots) {
  // The slots past the list repeat its last value.
  if (list.type() == BindType::TextArray) {
    const auto& values = list.as_text_array();
    for (size_t i = 0; i < slots; ++i) {
      if (i > 0) text(", ");
      placeholder(Bind::text(values[std::min(i, values.size() - 1)]));
    }
    return;
  }
  const auto& values = list.as_int32_array();
  for (size_t i = 0; i < slots; ++i) {
    if (i > 0) text(", ");
    placeholder(Bind::int32(values[std::min(i, values.size() - 1)]));
  }
}

void Writer::expr_list(const std::vector<Expr>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text(", ");
    expr(list[i]);
  }
}

void Writer::ordering(const Ordering& o) {
  for (size_t i = 0; i < o.size(); ++i) {
    if (i > 0) text(", ");
    if (o[i].claim_tiebreak && d_ == Dialect::Sqlite) {
      ident(table_name(o[i].column.table()));
      text(".");
      ident("rowid");
    } else {
      qualified(o[i].column);
      if (o[i].claim_tiebreak) text(" COLLATE \"C\"");
    }
    text(o[i].direction == Direction::Asc ? " ASC" : " DESC");
    if (o[i].nulls != Nulls::Default) text(o[i].nulls == Nulls::First ? " NULLS FIRST" : " NULLS LAST");
  }
}

void Writer::bare_columns(const std::vector<Column>& cols) {
  text(" (");
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) text(", ");
    bare(cols[i]);
  }
  text(")");
}

void Writer::select(const Select& s) {
  text("SELECT ");
  if (s.distinct) text("DISTINCT ");
  expr_list(s.columns);
  if (s.join) {
    text(" FROM (");
    ident(table_name(s.join->left));
    text(" LEFT OUTER JOIN ");
    ident(table_name(s.join->right));
    text(" ON ");
    expr(s.join->on);
    text(")");
  } else {
    text(" FROM ");
    ident(table_name(s.from));
  }
  if (s.where) {
    text(" WHERE ");
    expr(*s.where);
  }
  if (!s.group_by.empty()) {
    text(" GROUP BY ");
    expr_list(s.group_by);
  }
  if (!s.order_by.empty()) {
    text(" ORDER BY ");
    ordering(s.order_by);
  }
  limit_offset(s);
  if (d_ == Dialect::Postgres) {
    switch (s.lock) {
      case RowLock::None:
        break;
      case RowLock::ForUpdate:
        text(" FOR UPDATE");
        break;
      case RowLock::ForUpdateSkipLocked:
        text(" FOR UPDATE SKIP LOCKED");
        break;
      case RowLock::ForKeyShare:
        text(" FOR KEY SHARE");
        break;
    }
  }
}

void Writer::limit_offset(const Select& s) {
  if (s.limit) {
    text(" LIMIT ");
    placeholder(Bind::int64(*s.limit));
  }
  if (s.offset) {
    // SQLite has no OFFSET without a LIMIT; -1 means no limit.
    if (!s.limit && d_ == Dialect::Sqlite) text(" LIMIT -1 ");
    text(" OFFSET ");
    placeholder(Bind::int64(*s.offset));
  }
}

void Writer::insert_row(const InsertRow& row, bool with_columns) {
  if (with_columns) {
    bool any = false;
    for (const InsertValue& v : row) any = any || !is_empty(v, d_);
    if (!any) {
      text("DEFAULT VALUES");
      return;
    }
    text("(");
    bool first = true;
    for (const InsertValue& v : row) {
      if (is_empty(v, d_)) continue;
      if (!first) text(", ");
      first = false;
      bare(v.column);
    }
    text(") VALUES ");
  }
  text("(");
  bool first = true;
  for (const InsertValue& v : row) {
    if (v.optional || !v.value) {
      if (d_ == Dialect::Postgres) out_.cacheable = false;  // may render DEFAULT
    }
    if (is_empty(v, d_)) continue;
    if (!first) text(", ");
    first = false;
    if (v.value) {
      placeholder(*v.value);
    } else {
      text("DEFAULT");
    }
  }
  text(")");
}

void Writer::insert(const Insert& s) {
  text(s.replace ? "REPLACE INTO " : "INSERT INTO ");
  ident(table_name(s.table));
  if (s.from_select) {
    // The rows come from the store itself: no value of theirs makes a
    // round trip through the client.
    bare_columns(s.from_select->columns);
    text(" ");
    select(s.from_select->source);
  } else {
    text(" ");
  }
  if (s.rows.size() > 1) out_.cacheable = false;
  for (size_t i = 0; i < s.rows.size(); ++i) {
    if (i > 0) text(", ");
    insert_row(s.rows[i], i == 0);
  }
  if (s.conflict) conflict(*s.conflict);
  if (!s.returning.empty()) {
    text(" RETURNING ");
    expr_list(s.returning);
  }
}

void Writer::conflict(const OnConflict& c) {
  text(" ON CONFLICT");
  if (!c.target.empty()) bare_columns(c.target);
  if (!c.do_update) {
    text(" DO NOTHING");
    return;
  }
  out_.cacheable = false;
  bool all_empty = true;
  for (const Assignment& a : c.set) all_empty = all_empty && is_empty(a);
  if (all_empty) {
    text(" DO NOTHING");
    return;
  }
  text(" DO UPDATE SET ");
  assignments(c.set);
}

void Writer::assignments(const std::vector<Assignment>& set) {
  bool first = true;
  for (const Assignment& a : set) {
    if (is_empty(a)) continue;
    if (!first) text(", ");
    first = false;
    bare(a.target);
    text(" = ");
    expr(*a.value);
  }
}

void Writer::update(const Update& s) {
  text("UPDATE ");
  ident(table_name(s.table));
  text(" SET ");
  assignments(s.set);
  if (s.where) {
    text(" WHERE ");
    expr(*s.where);
  }
  if (!s.returning.empty()) {
    text(" RETURNING ");
    expr_list(s.returning);
  }
}

void Writer::remove(const Delete& s) {
  text("DELETE FROM ");
  ident(table_name(s.table));
  if (s.where) {
    text(" WHERE ");
    expr(*s.where);
  }
}

// What `write` writes on a writer of its own, with its binds.
template <class Write>
Rendered written(Dialect dialect, Write write) {
  Writer w(dialect);
  write(w);
  return std::move(w).finish();
}

}  // namespace

void write_identifier(std::string& out, std::string_view name, Dialect dialect) {
  const char quote = dialect == Dialect::Postgres ? '"' : '`';
  out += quote;
  // Catalogue names hold no quote: one append, not one per character.
  if (name.find(quote) == std::string_view::npos) {
    out.append(name);
  } else {
    for (char c : name) {
      out += c;
      if (c == quote) out += quote;
    }
  }
  out += quote;
}

bool is_empty(const InsertValue& v, Dialect dialect) { return !v.value && dialect == Dialect::Sqlite; }

bool is_empty(const Assignment& a) { return !a.value; }

Rendered render(const Statement& statement, Dialect dialect) {
  Writer w(dialect);
  std::visit(
      [&w](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Select>) {
          w.select(s);
        } else if constexpr (std::is_same_v<T, Insert>) {
          w.insert(s);
        } else if constexpr (std::is_same_v<T, Update>) {
          w.update(s);
        } else {
          w.remove(s);
        }
      },
      statement);
  return std::move(w).finish();
}

Rendered render_fragment(const Expr& e, Dialect dialect) {
  return written(dialect, [&](Writer& w) { w.expr(e); });
}

Rendered render_fragment(const std::vector<Expr>& list, Dialect dialect) {
  return written(dialect, [&](Writer& w) { w.expr_list(list); });
}

Rendered render_fragment(const Ordering& ordering, Dialect dialect) {
  return written(dialect, [&](Writer& w) { w.ordering(ordering); });
}

Rendered render_conflict_target(const std::vector<Column>& target, Dialect dialect) {
  return written(dialect, [&](Writer& w) { w.bare_columns(target); });
}

}  // namespace tarvon::sql
