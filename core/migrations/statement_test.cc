/*
 * Pins the exact SQL that the statement builders and the bookkeeping helpers give for SQLite and
 * PostgreSQL. Whole strings are compared and no database is opened, so a changed space, quote or
 * clause order fails here even where both databases would accept the new text. Whether the
 * statements work when run is outside these checks.
 */
#include "core/migrations/statement.h"

#include <gtest/gtest.h>

#include "core/migrations/bookkeeping.h"

namespace tarvon {
namespace {

constexpr auto kSqlite = SqlDialect::Sqlite;
constexpr auto kPg = SqlDialect::Postgres;

// Each row holds the type, its SQLite text and its PostgreSQL text. The rows are written by hand,
// so a new column type is not covered until it gets one.
TEST(StatementFormsTest, TypeTextsPerDialect) {
  struct Case {
    ColumnType type;
    const char* sqlite;
    const char* pg;
  };
  const Case cases[] = {
      {ColumnType::Text, "text", "text"},           {ColumnType::Blob, "blob", "bytea"},
      {ColumnType::Integer, "integer", "integer"},  {ColumnType::BigInteger, "integer", "bigint"},
      {ColumnType::Double, "double", "double precision"}, {ColumnType::Boolean, "boolean", "bool"},
      {ColumnType::BlobOfOne, "blob(1)", "bytea"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type_text(c.type, kSqlite), c.sqlite);
    EXPECT_EQ(type_text(c.type, kPg), c.pg);
  }
}

TEST(StatementFormsTest, Literals) {
  EXPECT_EQ(Literal::integer(300000).sql, "300000");
  EXPECT_EQ(Literal::integer(-1).sql, "-1");
  EXPECT_EQ(Literal::text("default").sql, "'default'");
  EXPECT_EQ(Literal::text("it's").sql, "'it''s'");
  // An empty text stays an empty string literal and does not turn into NULL.
  EXPECT_EQ(Literal::text("").sql, "''");
  EXPECT_EQ(Literal::boolean(true).sql, "TRUE");
  EXPECT_EQ(Literal::boolean(false).sql, "FALSE");
  // Neither 0.8 nor 0.02 has an exact binary form. Printing 0.8 with 17 significant digits would
  // give 0.80000000000000004, so these two lines hold real() to the shortest form.
  EXPECT_EQ(Literal::real(0.8).sql, "0.8");
  EXPECT_EQ(Literal::real(0.02).sql, "0.02");
}

TEST(StatementFormsTest, IdentifiersDoubleEmbeddedQuotes) {
  EXPECT_EQ(quote_ident("jobs"), "\"jobs\"");
  EXPECT_EQ(quote_pg_identifier("a\"b"), "\"a\"\"b\"");
  // Six characters: the three of the name, one for the doubled inner quote and two for the
  // enclosing pair.
  EXPECT_EQ(quote_pg_identifier("a\"b").size(), 6u);
  EXPECT_EQ(quote_pg_identifier(""), "\"\"");
  EXPECT_EQ(quote_pg_identifier("tarvon"), "\"tarvon\"");
}

// The order is NOT NULL, then DEFAULT, then PRIMARY KEY, with absent clauses leaving no extra
// space. The text default keeps its single quotes, while the boolean one is a bare word.
TEST(StatementFormsTest, ColumnDefinitionClauseOrder) {
  EXPECT_EQ(column_definition(key_column("id", ColumnType::Text), kPg), "\"id\" text NOT NULL PRIMARY KEY");
  EXPECT_EQ(column_definition(not_null("queue", ColumnType::Text, Literal::text("default")), kSqlite),
            "\"queue\" text NOT NULL DEFAULT 'default'");
  EXPECT_EQ(column_definition(nullable("started_at", ColumnType::BigInteger), kPg), "\"started_at\" bigint");
  EXPECT_EQ(column_definition(not_null("has_deps", ColumnType::Boolean, Literal::boolean(false)), kPg),
            "\"has_deps\" bool NOT NULL DEFAULT FALSE");
}

// The composite key is written after the last column. Its columns a and b are declared not null
// themselves, because SQLite would otherwise accept NULL in them.
TEST(StatementFormsTest, TableWithCompositeKey) {
  TableDef t{"pairs",
             {not_null("a", ColumnType::Text), not_null("b", ColumnType::Text), nullable("c", ColumnType::BigInteger)},
             {"a", "b"}};
  EXPECT_EQ(table_statement(t, kPg).sql,
            "CREATE TABLE IF NOT EXISTS \"pairs\" ( \"a\" text NOT NULL, \"b\" text NOT NULL, \"c\" bigint, "
            "PRIMARY KEY (\"a\", \"b\") )");
  EXPECT_EQ(table_statement(t, kSqlite).kind, StatementKind::Plain);
}

TEST(StatementFormsTest, IndexForms) {
  EXPECT_EQ(index_statement({"idx_jobs_dequeue", "jobs", {{"queue"}, {"priority", true}}, false, ""}).sql,
            "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" (\"queue\", \"priority\" DESC)");
  // The condition arrives after WHERE exactly as given, quotes included, while the empty one in
  // the case above leaves no WHERE at all.
  EXPECT_EQ(index_statement({"u", "jobs", {{"unique_key"}}, true, "\"unique_key\" IS NOT NULL"}).sql,
            "CREATE UNIQUE INDEX IF NOT EXISTS \"u\" ON \"jobs\" (\"unique_key\") WHERE \"unique_key\" IS NOT NULL");
}

TEST(StatementFormsTest, AddAndDropColumnPerDialect) {
  // The default matters for a column that is added: rows already in the table need a value for a
  // NOT NULL column, and SQLite refuses to add one without a default that is not NULL.
  auto col = not_null("threads", ColumnType::Integer, Literal::integer(0));
  auto add_sqlite = build_add_column(kSqlite, "workers", col);
  auto add_pg = build_add_column(kPg, "workers", col);
  EXPECT_EQ(add_sqlite.sql, "ALTER TABLE \"workers\" ADD COLUMN \"threads\" integer NOT NULL DEFAULT 0");
  EXPECT_EQ(add_pg.sql, "ALTER TABLE \"workers\" ADD COLUMN IF NOT EXISTS \"threads\" integer NOT NULL DEFAULT 0");
  EXPECT_EQ(add_sqlite.kind, StatementKind::AddColumn);
  // The kind follows the form of the statement and not the dialect, so PostgreSQL gets AddColumn
  // too although its text already has IF NOT EXISTS.
  EXPECT_EQ(add_pg.kind, StatementKind::AddColumn);

  auto drop_sqlite = build_drop_column(kSqlite, "workflow_nodes", "fan_in_data");
  auto drop_pg = build_drop_column(kPg, "workflow_nodes", "fan_in_data");
  EXPECT_EQ(drop_sqlite.sql, "ALTER TABLE \"workflow_nodes\" DROP COLUMN \"fan_in_data\"");
  EXPECT_EQ(drop_pg.sql, "ALTER TABLE \"workflow_nodes\" DROP COLUMN IF EXISTS \"fan_in_data\"");
  EXPECT_EQ(drop_pg.kind, StatementKind::DropColumn);
}

// Columns are quoted but the expressions 1 and TRUE are not, since they are SQL and not names. The
// second update has an empty condition and must end after its assignments.
TEST(StatementFormsTest, UpdateAndDrops) {
  auto update = render_update_statement(kPg, {"t", {{"a", "1"}, {"b", "TRUE"}}, "\"a\" = 0"});
  EXPECT_EQ(update.sql, "UPDATE \"t\" SET \"a\" = 1, \"b\" = TRUE WHERE \"a\" = 0");
  EXPECT_EQ(render_update_statement(kSqlite, {"t", {{"a", "1"}}, ""}).sql, "UPDATE \"t\" SET \"a\" = 1");
  EXPECT_EQ(drop_table_statement("job_payloads").sql, "DROP TABLE IF EXISTS \"job_payloads\"");
  EXPECT_EQ(drop_index_statement("idx_jobs_unique_key").sql, "DROP INDEX IF EXISTS \"idx_jobs_unique_key\"");
}

// applied_at is bigint on PostgreSQL because a value such as 1700000000123 is far above
// 2147483647, the largest that its integer can hold.
TEST(BookkeepingTest, StatementsPerDialect) {
  EXPECT_EQ(build_migrations_table("schema_migrations", kSqlite),
            "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" text NOT NULL PRIMARY KEY, "
            "\"applied_at\" integer NOT NULL )");
  EXPECT_EQ(build_migrations_table("workflow_schema_migrations", kPg),
            "CREATE TABLE IF NOT EXISTS \"workflow_schema_migrations\" ( \"version\" text NOT NULL PRIMARY KEY, "
            "\"applied_at\" bigint NOT NULL )");
  EXPECT_EQ(select_applied_versions("schema_migrations", kPg), "SELECT \"version\" FROM \"schema_migrations\"");
  EXPECT_EQ(build_migration_record_insert("schema_migrations", "0002_scaling_indexes", 1700000000123, kSqlite),
            "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") VALUES ('0002_scaling_indexes', "
            "1700000000123)");
  // The two inputs are escaped by different rules: the table is an identifier, so its double quote
  // is doubled, and the version is a literal, so its single quote is.
  EXPECT_EQ(build_migration_record_insert("t\"x", "o'k", 0, kPg),
            "INSERT INTO \"t\"\"x\" (\"version\", \"applied_at\") VALUES ('o''k', 0)");
}

}  // namespace
}  // namespace tarvon
