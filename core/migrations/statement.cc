/*
 * Turns descriptions of tables, indexes and columns into SQL text, one statement per call, and
 * tags each result with the kind by which a failure of it is judged. A column's text comes from
 * column_definition for both CREATE TABLE and ADD COLUMN, so a column reads the same whichever way
 * it arrives. Table, column and index names go through quote_ident, while conditions, assignment
 * expressions and fixed statements are copied in as given. The results depend on the arguments
 * alone.
 */
#include "core/migrations/statement.h"

#include <charconv>

namespace tarvon {

std::string_view type_text(ColumnType type, SqlDialect dialect) {
  const bool pg = dialect == SqlDialect::Postgres;
  switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Blob: return pg ? "bytea" : "blob";
    case ColumnType::Integer: return "integer";
    // A PostgreSQL integer has 32 bits and needs bigint for larger values; an SQLite integer holds
    // 64 bits under either name.
    case ColumnType::BigInteger: return pg ? "bigint" : "integer";
    case ColumnType::Double: return pg ? "double precision" : "double";
    case ColumnType::Boolean: return pg ? "bool" : "boolean";
    // bytea takes no length, so the (1) stands in the SQLite text alone, and SQLite does not
    // enforce it.
    case ColumnType::BlobOfOne: return pg ? "bytea" : "blob(1)";
  }
  return "text";
}

Literal Literal::integer(int64_t value) { return Literal{std::to_string(value)}; }

Literal Literal::text(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return Literal{std::move(out)};
}

Literal Literal::boolean(bool value) { return Literal{value ? "TRUE" : "FALSE"}; }

Literal Literal::real(double value) {
  // The shortest text that reads back as the same double, e.g. "0.8".
  char buffer[32];
  // to_chars ignores the locale, so the decimal point is a dot. The longest shortest-form double
  // has 24 characters and fits the buffer. No terminator is written, so the returned end bounds
  // the string.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return Literal{std::string(buffer, end)};
}

// The definition holds a view of the name, so the name's text must outlive it, as a string literal
// does.
ColumnDef nullable(std::string_view name, ColumnType type) { return ColumnDef{name, type, false, std::nullopt, false}; }

ColumnDef not_null(std::string_view name, ColumnType type, std::optional<Literal> default_value) {
  return ColumnDef{name, type, true, std::move(default_value), false};
}

// NOT NULL is set along with the key because SQLite otherwise lets NULL into a primary key that is
// not an integer.
ColumnDef key_column(std::string_view name, ColumnType type) { return ColumnDef{name, type, true, std::nullopt, true}; }

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_pg_identifier(std::string_view name) { return quote_ident(name); }

std::string column_definition(const ColumnDef& column, SqlDialect dialect) {
  std::string out = quote_ident(column.name);
  out += ' ';
  out += type_text(column.type, dialect);
  if (column.not_null) out += " NOT NULL";
  // The literal is already SQL text with its own quotes, so escaping it again here would corrupt
  // it.
  if (column.default_value) out += " DEFAULT " + column.default_value->sql;
  if (column.primary_key) out += " PRIMARY KEY";
  return out;
}

namespace {

// The separator goes before each item but the first, so an empty list gives an empty string.
template <typename T, typename F>
std::string join(const std::vector<T>& items, F&& write) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += write(items[i]);
  }
  return out;
}

}  // namespace

MigrationStatement table_statement(const TableDef& table, SqlDialect dialect) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(table.name) + " ( ";
  sql += join(table.columns, [&](const ColumnDef& c) { return column_definition(c, dialect); });
  // The key follows the columns as a table constraint. It must not be combined with a key_column,
  // since a table takes one primary key.
  if (!table.composite_key.empty()) {
    sql += ", PRIMARY KEY (" + join(table.composite_key, [](std::string_view c) { return quote_ident(c); }) + ")";
  }
  sql += " )";
  return {std::move(sql), StatementKind::Plain};
}

MigrationStatement index_statement(const IndexDef& index) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += quote_ident(index.name) + " ON " + quote_ident(index.table) + " (";
  sql += join(index.columns, [](const IndexColumn& c) {
    return quote_ident(c.name) + (c.descending ? " DESC" : "") + (c.nulls_last ? " NULLS LAST" : "");
  });
  sql += ")";
  if (!index.condition.empty()) {
    sql += " WHERE ";
    sql += index.condition;
  }
  return {std::move(sql), StatementKind::Plain};
}

MigrationStatement build_add_column(SqlDialect dialect, std::string_view table, const ColumnDef& column) {
  std::string sql = "ALTER TABLE " + quote_ident(table) + " ADD COLUMN ";
  // SQLite has no IF NOT EXISTS for a column, so there the AddColumn kind does that work when the
  // failure is judged.
  if (dialect == SqlDialect::Postgres) sql += "IF NOT EXISTS ";
  sql += column_definition(column, dialect);
  return {std::move(sql), StatementKind::AddColumn};
}

MigrationStatement build_drop_column(SqlDialect dialect, std::string_view table, std::string_view column) {
  std::string sql = "ALTER TABLE " + quote_ident(table) + " DROP COLUMN ";
  if (dialect == SqlDialect::Postgres) sql += "IF EXISTS ";
  sql += quote_ident(column);
  return {std::move(sql), StatementKind::DropColumn};
}

MigrationStatement render_update_statement(SqlDialect /*dialect*/, const UpdateStatement& update) {
  // Both dialects write these updates alike; the dialect stays in the
  // signature so that a future difference has its place.
  std::string sql = "UPDATE " + quote_ident(update.table) + " SET ";
  sql += join(update.assignments, [](const Assignment& a) { return quote_ident(a.column) + " = " + std::string(a.expression); });
  // Without a condition the update reaches every row of the table.
  if (!update.condition.empty()) {
    sql += " WHERE ";
    sql += update.condition;
  }
  return {std::move(sql), StatementKind::Plain};
}

MigrationStatement drop_table_statement(std::string_view table) {
  return {"DROP TABLE IF EXISTS " + quote_ident(table), StatementKind::Plain};
}

MigrationStatement drop_index_statement(std::string_view index) {
  return {"DROP INDEX IF EXISTS " + quote_ident(index), StatementKind::Plain};
}

MigrationStatement fixed_statement(std::string_view sql) { return {std::string(sql), StatementKind::Plain}; }

}  // namespace tarvon
