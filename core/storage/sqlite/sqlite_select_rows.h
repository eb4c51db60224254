// Running one catalogue SELECT on a SQLite connection: render it for
// SQLite, bind its values, and hand every row to a reader in the order the
// database returns them. A failing prepare, bind, step or reader ends the
// read with that error.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/storage/sql/row_view.h"
#include "core/storage/sql/statement.h"
#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon {

using SqliteRowSink = std::function<Result<void>(const sql::RowView&)>;

Result<void> for_each_sqlite_row(SqliteConn& conn, const sql::Select& select, const SqliteRowSink& on_row);

// Every row read by `read` (RowView -> Result<T>).
template <typename T, typename Read>
Result<std::vector<T>> select_sqlite_rows(SqliteConn& conn, const sql::Select& select, Read&& read) {
  std::vector<T> rows;
  auto done = for_each_sqlite_row(conn, select, [&](const sql::RowView& row) -> Result<void> {
    auto value = read(row);
    if (!value) return fail(std::move(value.error()));
    rows.push_back(std::move(*value));
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return rows;
}

}  // namespace tarvon
