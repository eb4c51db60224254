/*
 * Builds the SQL text that creates, reads and adds to a migration bookkeeping table, and supplies
 * the time to store in a row. Nothing here runs a statement: the caller does, and the table has to
 * exist before the select or the insert.
 */
#include "core/migrations/bookkeeping.h"

#include <chrono>

#include "core/migrations/statement.h"

namespace tarvon {

std::string build_migrations_table(std::string_view table, SqlDialect dialect) {
  // version is the key, so the database refuses a second row for the same migration.
  TableDef def{table,
               {key_column("version", ColumnType::Text), not_null("applied_at", ColumnType::BigInteger)},
               {}};
  return table_statement(def, dialect).sql;
}

std::string select_applied_versions(std::string_view table, SqlDialect /*dialect*/) {
  // There is no ORDER BY, so the names come back in no promised order.
  return "SELECT " + quote_ident("version") + " FROM " + quote_ident(table);
}

std::string build_migration_record_insert(std::string_view table, std::string_view version, int64_t applied_at,
                                          SqlDialect /*dialect*/) {
  return "INSERT INTO " + quote_ident(table) + " (" + quote_ident("version") + ", " + quote_ident("applied_at") +
         ") VALUES (" + Literal::text(version).sql + ", " + Literal::integer(applied_at).sql + ")";
}

int64_t migration_clock_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  if (since.count() < 0) return 0;
  // The clock counts in a unit no coarser than nanoseconds within 64 bits, so
  // its milliseconds always fit.
  return duration_cast<milliseconds>(since).count();
}

}  // namespace tarvon
