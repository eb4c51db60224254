// The statement forms in which schema migrations are written.
//
// Migrations never bind parameters: every value in their statements is a
// literal that is a constant of this build, and every table, column and index
// name is a fixed schema name written between double quotes. The builders
// below produce the exact texts for either dialect; they touch no connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/sql_dialect.h"

namespace tarvon {

// How the SQLite runner judges a failure of a statement.
enum class StatementKind : uint8_t {
  Plain,       // every failure fails the migration
  AddColumn,   // "duplicate column" in the failure counts as success
  DropColumn,  // "no such column" in the failure counts as success
};

struct MigrationStatement {
  std::string sql;
  StatementKind kind = StatementKind::Plain;

  bool operator==(const MigrationStatement&) const = default;
};

// The declared column types and their texts per dialect.
enum class ColumnType : uint8_t { Text, Blob, Integer, BigInteger, Double, Boolean, BlobOfOne };
std::string_view type_text(ColumnType type, SqlDialect dialect);

// The short names the migrations write their column lists with
// (`using namespace column_types;`).
namespace column_types {
inline constexpr ColumnType kText = ColumnType::Text;
inline constexpr ColumnType kBlob = ColumnType::Blob;
inline constexpr ColumnType kInt = ColumnType::Integer;
inline constexpr ColumnType kBig = ColumnType::BigInteger;
inline constexpr ColumnType kDouble = ColumnType::Double;
inline constexpr ColumnType kBool = ColumnType::Boolean;
}  // namespace column_types

// A literal as it stands in a statement.
struct Literal {
  std::string sql;

  static Literal integer(int64_t value);
  static Literal text(std::string_view value);  // single-quoted, quotes doubled
  static Literal boolean(bool value);           // TRUE / FALSE
  static Literal real(double value);            // shortest form, e.g. 0.8
};

struct ColumnDef {
  std::string_view name;
  ColumnType type = ColumnType::Text;
  bool not_null = false;
  std::optional<Literal> default_value;
  bool primary_key = false;
};

// Short constructors for column tables: nullable, not null, and key columns.
ColumnDef nullable(std::string_view name, ColumnType type);
ColumnDef not_null(std::string_view name, ColumnType type, std::optional<Literal> default_value = std::nullopt);
ColumnDef key_column(std::string_view name, ColumnType type);

// An identifier between double quotes, embedded double quotes doubled.
std::string quote_ident(std::string_view name);
// The same rule, named for its PostgreSQL uses (schema names).
std::string quote_pg_identifier(std::string_view name);

std::string column_definition(const ColumnDef& column, SqlDialect dialect);

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<std::string_view> composite_key;  // empty unless the key spans columns
};
MigrationStatement table_statement(const TableDef& table, SqlDialect dialect);

struct IndexColumn {
  std::string_view name;
  bool descending = false;
  // NULLS LAST after DESC: PostgreSQL sorts nulls first in a descending
  // index unless told, SQLite always last.
  bool nulls_last = false;
};

struct IndexDef {
  std::string_view name;
  std::string_view table;
  std::vector<IndexColumn> columns;
  bool unique = false;
  // Partial index condition, identifiers already in double quotes; empty when none.
  std::string_view condition;
};
MigrationStatement index_statement(const IndexDef& index);

MigrationStatement build_add_column(SqlDialect dialect, std::string_view table, const ColumnDef& column);
MigrationStatement build_drop_column(SqlDialect dialect, std::string_view table, std::string_view column);

struct Assignment {
  std::string_view column;
  std::string_view expression;  // identifiers already in double quotes
};

struct UpdateStatement {
  std::string_view table;
  std::vector<Assignment> assignments;
  std::string_view condition;  // empty when none
};
MigrationStatement render_update_statement(SqlDialect dialect, const UpdateStatement& update);

// "DROP TABLE IF EXISTS" without CASCADE or RESTRICT.
MigrationStatement drop_table_statement(std::string_view table);
// "DROP INDEX IF EXISTS" with the bare index name, no schema before it.
MigrationStatement drop_index_statement(std::string_view index);
// A statement given in full, the same in both dialects.
MigrationStatement fixed_statement(std::string_view sql);

}  // namespace tarvon
