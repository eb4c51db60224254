/*
 * Runs a single select by stepping it and passing each row to the sink until the rows end or
 * something fails.
 */
#include "core/storage/sqlite/sqlite_select_rows.h"

#include "core/db/sqlite/sqlite_session.h"
#include "core/storage/sql/dialect.h"
#include "core/storage/sql/render.h"

namespace tarvon {

Result<void> for_each_sqlite_row(SqliteConn& conn, const sql::Select& select, const SqliteRowSink& on_row) {
  const sql::Rendered rendered = sql::render(sql::Statement{select}, sql::Dialect::Sqlite);
  auto stmt = rendered.cacheable ? conn.prepare_cached(rendered.sql) : conn.prepare(rendered.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = bind_sqlite(*stmt, rendered.binds); !r) return fail(std::move(r.error()));
  const SqliteRowView row(*stmt);
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    // The sink gets the same view each time, so it must copy what it wants to keep before
    // returning.
    if (auto r = on_row(row); !r) return fail(std::move(r.error()));
  }
}

}  // namespace tarvon
