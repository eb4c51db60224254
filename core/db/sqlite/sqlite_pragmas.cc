#include "core/db/sqlite/sqlite_pragmas.h"

#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon {

Result<void> SqlitePragmaCustomizer::on_acquire(SqliteConn& conn) const {
  for (std::string_view pragma : kSqliteConnectionPragmas) {
    if (auto r = conn.exec(pragma); !r) return r;
  }
  return {};
}

}  // namespace tarvon
