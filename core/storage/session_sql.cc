/*
 * Renders a catalogue statement in the dialect of the session it is given and runs it there at
 * once. Reads that want a plain value go through the row-by-row query, with a callback that picks
 * column 0 out of each row. A failure from the session or from reading a column is handed back as
 * an error in place of a value.
 */
#include "core/storage/session_sql.h"

#include <utility>

#include "core/storage/sql/render.h"

namespace tarvon::session_sql {

Result<int64_t> exec(SqlSession& s, const sql::Statement& statement) {
  const sql::Rendered r = sql::render(statement, s.dialect());
  return s.exec(SqlQuery{r.sql, r.binds, r.cacheable});
}

Result<void> query(SqlSession& s, const sql::Statement& statement, const RowSink& on_row) {
  const sql::Rendered r = sql::render(statement, s.dialect());
  return s.query(SqlQuery{r.sql, r.binds, r.cacheable}, on_row);
}

Result<std::vector<std::string>> texts(SqlSession& s, const sql::Statement& statement) {
  std::vector<std::string> out;
  auto done = query(s, statement, [&](const db::RowView& row) -> Result<void> {
    auto text = row.text_at(0);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
    return {};
  });
  // Rows gathered before a failure are dropped, so a caller gets the complete list or an error.
  if (!done) return fail(std::move(done.error()));
  return out;
}

Result<int64_t> count(SqlSession& s, const sql::Statement& statement) {
  // Stays 0 if the statement returns no row; if it returned several, the last one would win.
  int64_t n = 0;
  auto done = query(s, statement, [&](const db::RowView& row) -> Result<void> {
    auto v = row.int64_at(0);
    if (!v) return fail(std::move(v.error()));
    n = *v;
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return n;
}

}  // namespace tarvon::session_sql
