// The one test database of the tests that need a database and no store: a
// SQLite file of its own (empty, or migrated to the job store's schema) or a
// PostgreSQL schema of its own, behind one small interface, so that the
// schema tests state each rule once and run it on both dialects; and, on
// SQLite, the catalogue tests' doors: run a statement as the store would
// send it (rendered for SQLite, binds bound by position) and read what it
// selected. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/migration.h"
#include "core/migrations/runner.h"
#include "core/testing/test_support.h"
#include "core/db/postgres/pg_session.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/job_rows.h"
#include "core/sql/render.h"
#include "core/sql/row_view.h"

namespace tarvon::testing_support {

struct ColumnInfo {
  std::string name;
  std::string type;  // declared (SQLite) or formatted (PostgreSQL) type
  bool not_null = false;
  std::optional<std::string> default_value;  // as the catalog shows it, normalised
  int pk = 0;                                // position in the primary key, 0 if none

  bool operator==(const ColumnInfo&) const = default;
};

struct IndexInfo {
  std::string name;
  std::string table;
  bool unique = false;
  bool partial = false;
  std::string columns;  // "a,b DESC,*" with * for an expression

  bool operator==(const IndexInfo&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
  return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " default="
            << c.default_value.value_or("-") << " pk=" << c.pk;
}
inline std::ostream& operator<<(std::ostream& os, const IndexInfo& i) {
  return os << i.name << " ON " << i.table << " (" << i.columns << ")" << (i.unique ? " unique" : "")
            << (i.partial ? " partial" : "");
}

using Row = std::vector<std::optional<std::string>>;

class TestDb {
 public:
  virtual ~TestDb() = default;
  virtual SqlDialect dialect() const = 0;
  virtual Result<void> exec(const std::string& sql) = 0;
  // Every cell as text (NULL as nullopt).
  virtual std::vector<Row> rows(const std::string& sql) = 0;
  // Into the bookkeeping table `table`.
  virtual Result<std::vector<std::string>> migrate_into(std::string_view table,
                                                        std::span<const Migration> migrations) = 0;
  Result<std::vector<std::string>> migrate(std::span<const Migration> migrations) {
    return migrate_into("schema_migrations", migrations);
  }
  virtual std::vector<std::string> tables() = 0;
  virtual std::vector<ColumnInfo> columns(const std::string& table) = 0;
  virtual std::vector<IndexInfo> indexes() = 0;

  std::optional<std::string> value(const std::string& sql) {
    auto r = rows(sql);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() || r[0].empty() ? std::nullopt : r[0][0];
  }
};

// A stepped statement seen as a RowView: a value of another storage class
// than the one asked for is an error, so a row reader meeting a column of
// the wrong type shows it.
class SqliteStepRow final : public sql::RowView {
 public:
  explicit SqliteStepRow(sqlite3_stmt* st) : st_(st) {}
  int column_count() const override { return sqlite3_column_count(st_); }
  std::string column_name(int i) const override { return sqlite3_column_name(st_, i); }
  bool is_null(int i) const override { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  Result<int64_t> int64_at(int i) const override {
    if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return fail(CoreError::storage("not an integer"));
    return sqlite3_column_int64(st_, i);
  }
  Result<int32_t> int32_at(int i) const override {
    auto v = int64_at(i);
    if (!v) return fail(v.error());
    return static_cast<int32_t>(*v);
  }
  Result<bool> bool_at(int i) const override {
    auto v = int64_at(i);
    if (!v) return fail(v.error());
    return *v != 0;
  }
  Result<double> double_at(int i) const override { return sqlite3_column_double(st_, i); }
  Result<std::string> text_at(int i) const override {
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return fail(CoreError::storage("not a text"));
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st_, i)), sqlite3_column_bytes(st_, i));
  }
  Result<std::string> bytes_at(int i) const override {
    const void* p = sqlite3_column_blob(st_, i);
    return std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, i));
  }

 private:
  sqlite3_stmt* st_;
};

// Rows of texts, SQL NULL as "NULL".
using TextRows = std::vector<std::vector<std::string>>;

class SqliteTestDb : public TestDb {
 public:
  enum class Schema : uint8_t { Empty, Migrated };

  explicit SqliteTestDb(Schema schema = Schema::Empty) : path_(dir_.file("db.sqlite")) {
    auto conn = SqliteConn::open(path_);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) std::abort();  // every door below needs the connection
    session_.emplace(std::move(*conn));
    EXPECT_TRUE(session_->conn.exec("PRAGMA journal_mode = WAL"));
    EXPECT_TRUE(session_->conn.set_busy_timeout(5000));
    if (schema == Schema::Migrated) {
      auto applied = migrate(list_migrations());
      EXPECT_TRUE(applied) << applied.error().message();
    }
  }
  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  Result<void> exec(const std::string& sql) override { return session_->conn.exec(sql); }
  std::vector<Row> rows(const std::string& sql) override {
    std::vector<Row> out;
    auto stmt = session_->conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message();
    if (!stmt) return out;
    while (true) {
      auto more = stmt->step();
      EXPECT_TRUE(more) << sql;
      if (!more || !*more) break;
      Row row;
      for (int c = 0; c < stmt->column_count(); ++c) row.push_back(stmt->column_opt_text(c));
      out.push_back(std::move(row));
    }
    return out;
  }
  Result<std::vector<std::string>> migrate_into(std::string_view table,
                                                std::span<const Migration> migrations) override {
    return run_migrations(*session_, table, migrations);
  }
  const std::string& path() const { return path_; }
  // The connection, for tests that read rows through the store's own
  // binding and row view.
  SqliteConn& conn() { return session_->conn; }
  std::vector<std::string> tables() override {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) out.push_back(*r[0]);
    return out;
  }
  std::vector<ColumnInfo> columns(const std::string& table) override {
    std::vector<ColumnInfo> out;
    for (auto& r : rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')")) {
      // SQLite reports the standard type names in capitals ("TEXT"), others as declared.
      std::string type = *r[1];
      for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({*r[0], type, *r[2] == "1", r[3], std::stoi(*r[4])});
    }
    return out;
  }
  std::vector<IndexInfo> indexes() override {
    std::vector<IndexInfo> out;
    for (const auto& table : tables()) {
      for (auto& r : rows("SELECT name, \"unique\", partial FROM pragma_index_list('" + table + "')")) {
        IndexInfo info{*r[0], table, *r[1] == "1", *r[2] == "1", ""};
        for (auto& c : rows("SELECT name, \"desc\" FROM pragma_index_xinfo('" + info.name + "') WHERE key = 1 ORDER BY seqno")) {
          if (!info.columns.empty()) info.columns += ",";
          info.columns += c[0].value_or("*") + (*c[1] == "1" ? " DESC" : "");
        }
        out.push_back(std::move(info));
      }
    }
    return out;
  }

  // ---- Catalogue statements.

  // CREATE TABLE named after the columns' table, one untyped column each,
  // so that each statement meets the columns it names (on an empty
  // database).
  void create_table(const std::vector<sql::Expr>& columns) {
    std::string text = "CREATE TABLE ";
    text += sql::table_name(columns.front().node().column.table());
    text += " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) text += ", ";
      text += columns[i].node().column.name();
    }
    EXPECT_TRUE(exec(text + ")"));
  }

  // Runs `statement` and hands each row to `on_row`. Returns the number of
  // rows, or -1 when preparing or stepping failed (which fails the test).
  template <typename OnRow>
  int run(const sql::Statement& statement, OnRow on_row) {
    const sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
    return run_rendered(r, on_row);
  }
  int run(const sql::Statement& statement) {
    return run(statement, [](const sql::RowView&) {});
  }

  // Every row of `statement` as texts.
  TextRows rows(const sql::Statement& statement) { return rows(sql::render(statement, sql::Dialect::Sqlite)); }
  TextRows rows(const sql::Rendered& r) {
    TextRows out;
    run_rendered(r, [&](const sql::RowView&) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stepped_); ++c) row.push_back(text_of(c));
      out.push_back(std::move(row));
    });
    return out;
  }

  // The first column of every row as text.
  std::vector<std::string> column(const sql::Statement& statement) {
    std::vector<std::string> out;
    for (auto& row : rows(statement)) out.push_back(row.empty() ? "" : row[0]);
    return out;
  }

  // The first column of the only row as an integer (-1 without a row).
  int64_t count(const sql::Statement& statement) {
    int64_t n = -1;
    run(statement, [&n](const sql::RowView& row) { n = *row.int64_at(0); });
    return n;
  }

  // The rows the last statement changed.
  int changes() const { return sqlite3_changes(session_->conn.raw()); }

  // The first column of the first row of SQL text, as text ("NULL" for
  // NULL, "<no row>" when there is none).
  std::string query(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty()) return "<no row>";
    return r[0].empty() || !r[0][0] ? "NULL" : *r[0][0];
  }

  // `r` prepared with its binds, as the SQLite store prepares it.
  Result<SqliteStmt> prepared(const sql::Rendered& r) {
    auto stmt = session_->conn.prepare(r.sql);
    if (!stmt) return stmt;
    if (auto b = bind_sqlite(*stmt, r.binds); !b) return fail(b.error());
    return stmt;
  }

  // Runs a SELECT of jobs_select_columns and reads every row as a job.
  std::vector<Job> jobs(const sql::Statement& s) {
    std::vector<Job> out;
    auto stmt = prepared(sql::render(s, sql::Dialect::Sqlite));
    EXPECT_TRUE(stmt) << stmt.error().message();
    if (!stmt) return out;
    while (stmt->step().value_or(false)) {
      auto job = sql::job_from_select_row(SqliteRowView(*stmt));
      EXPECT_TRUE(job) << job.error().message();
      if (job) out.push_back(std::move(*job));
    }
    return out;
  }

 private:
  template <typename OnRow>
  int run_rendered(const sql::Rendered& r, OnRow on_row) {
    sqlite3* db = session_->conn.raw();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, r.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << r.sql;
      return -1;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    EXPECT_EQ(sqlite3_bind_parameter_count(st), static_cast<int>(r.binds.size())) << r.sql;
    for (size_t i = 0; i < r.binds.size(); ++i) bind(st, static_cast<int>(i + 1), r.binds[i]);
    int count = 0;
    for (int rc = sqlite3_step(st);; rc = sqlite3_step(st)) {
      if (rc == SQLITE_DONE) return count;
      if (rc != SQLITE_ROW) {
        ADD_FAILURE() << sqlite3_errmsg(db) << ": " << r.sql;
        return -1;
      }
      ++count;
      stepped_ = st;
      const SqliteStepRow row(st);
      on_row(row);
      stepped_ = nullptr;
    }
  }

  std::string text_of(int c) const {
    if (sqlite3_column_type(stepped_, c) == SQLITE_NULL) return "NULL";
    return reinterpret_cast<const char*>(sqlite3_column_text(stepped_, c));
  }

  static void bind(sqlite3_stmt* st, int i, const sql::Bind& b) {
    if (b.is_null()) {
      sqlite3_bind_null(st, i);
      return;
    }
    switch (b.type()) {
      case sql::BindType::Text:
        sqlite3_bind_text(st, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
        return;
      case sql::BindType::Bytes:
        sqlite3_bind_blob(st, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
        return;
      case sql::BindType::Int64:
        sqlite3_bind_int64(st, i, b.as_int64());
        return;
      case sql::BindType::Int32:
        sqlite3_bind_int(st, i, b.as_int32());
        return;
      case sql::BindType::Bool:
        sqlite3_bind_int(st, i, b.as_bool() ? 1 : 0);
        return;
      case sql::BindType::Double:
        sqlite3_bind_double(st, i, b.as_double());
        return;
      case sql::BindType::TextArray:
      case sql::BindType::Int32Array:
        ADD_FAILURE() << "an array reached a SQLite bind";
        return;
    }
  }

  TempDir dir_;
  std::string path_;
  std::optional<PooledConn> session_;
  sqlite3_stmt* stepped_ = nullptr;
};

// A test of catalogue statements on the one table `columns` belong to,
// made by SqliteTestDb::create_table, with rows written by `row`.
class CatalogTableTest : public ::testing::Test {
 protected:
  // `row_columns` names the columns `row` writes, the id first.
  CatalogTableTest(std::vector<sql::Expr> columns, std::string row_columns)
      : columns_(std::move(columns)), row_columns_(std::move(row_columns)) {}

  void SetUp() override { db_.create_table(columns_); }

  // A row of id `id` with `values` (SQL text) for the other row columns.
  void row(const std::string& id, const std::string& values) {
    const std::string table(sql::table_name(columns_.front().node().column.table()));
    EXPECT_TRUE(db_.exec("INSERT INTO " + table + " (" + row_columns_ + ") VALUES ('" + id + "', " + values + ")"));
  }

  SqliteTestDb db_;

 private:
  std::vector<sql::Expr> columns_;
  std::string row_columns_;
};

class PgTestDb : public TestDb {
 public:
  // Empty unless the test server is configured.
  static std::unique_ptr<PgTestDb> open() {
    if (pg_test_url().empty()) return nullptr;
    auto conn = PgConn::connect(pg_test_url());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto db = std::unique_ptr<PgTestDb>(new PgTestDb(std::move(*conn)));
    EXPECT_TRUE(create_pg_schema(db->session_, db->schema_));
    EXPECT_TRUE(set_pg_search_path(db->session_, db->schema_));
    return db;
  }
  ~PgTestDb() override { (void)session_.conn.exec("DROP SCHEMA IF EXISTS " + quote_pg_identifier(schema_) + " CASCADE"); }

  SqlDialect dialect() const override { return SqlDialect::Postgres; }
  Result<void> exec(const std::string& sql) override {
    auto r = session_.conn.exec(sql);
    if (!r) return fail(r.error());
    return {};
  }
  std::vector<Row> rows(const std::string& sql) override {
    std::vector<Row> out;
    auto r = session_.conn.exec(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    if (!r) return out;
    for (int i = 0; i < r->rows(); ++i) {
      Row row;
      for (int c = 0; c < r->columns(); ++c) {
        row.push_back(r->is_null(i, c) ? std::nullopt : std::optional<std::string>(r->text_at(i, c)));
      }
      out.push_back(std::move(row));
    }
    return out;
  }
  Result<std::vector<std::string>> migrate_into(std::string_view table,
                                                std::span<const Migration> migrations) override {
    return run_migrations(session_, table, migrations);
  }
  const std::string& schema() const { return schema_; }
  // The session and its connection, for what the doors above do not run
  // (binds, binary results, the runner's own session).
  PgSession& session() { return session_; }
  PgConn& conn() { return session_.conn; }
  std::vector<std::string> tables() override {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                        "ORDER BY table_name COLLATE \"C\"")) {
      out.push_back(*r[0]);
    }
    return out;
  }
  std::vector<ColumnInfo> columns(const std::string& table) override {
    std::vector<ColumnInfo> out;
    // indkey counts from 0, hence the + 1 for a key position.
    const std::string rel = "'" + table + "'::regclass";
    for (auto& r : rows("SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                        "pg_get_expr(d.adbin, d.adrelid), "
                        "coalesce((SELECT array_position(i.indkey::int2[], a.attnum) + 1 FROM pg_index i "
                        "WHERE i.indrelid = a.attrelid AND i.indisprimary), 0) "
                        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                        "WHERE a.attrelid = " + rel + " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum")) {
      out.push_back({*r[0], *r[1], *r[2] == "t", normalise_default(r[3]), std::stoi(*r[4])});
    }
    return out;
  }
  std::vector<IndexInfo> indexes() override {
    std::vector<IndexInfo> out;
    for (auto& r : rows(
             "SELECT c.relname, t.relname, i.indisunique, i.indpred IS NOT NULL, array_to_string(ARRAY("
             "SELECT CASE WHEN i.indkey[k - 1] = 0 THEN '*' ELSE pg_get_indexdef(i.indexrelid, k, true) END || "
             // Each direction's default place for nulls is left unsaid, as
             // in the CREATE INDEX text: DESC puts them first, ASC last.
             "CASE i.indoption[k - 1] & 3 WHEN 3 THEN ' DESC' WHEN 1 THEN ' DESC NULLS LAST' "
             "WHEN 2 THEN ' NULLS FIRST' ELSE '' END "
             "FROM generate_series(1, i.indnkeyatts) AS k ORDER BY k), ',') "
             "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid "
             "JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = current_schema()")) {
      out.push_back({*r[0], *r[1], *r[2] == "t", *r[3] == "t", *r[4]});
    }
    return out;
  }

 private:
  explicit PgTestDb(PgConn conn) : session_(std::move(conn)), schema_(unique_schema_name("cat")) {}

  // The catalog shows 'default'::text, true, '300000'::bigint; the schema's
  // statements wrote 'default', TRUE, 300000.
  static std::optional<std::string> normalise_default(const std::optional<std::string>& text) {
    if (!text) return text;
    std::string v = *text;
    for (std::string_view cast : {"::text", "::bigint", "::integer", "::double precision", "::boolean"}) {
      if (v.size() > cast.size() && v.ends_with(cast)) v.resize(v.size() - cast.size());
    }
    if (v == "true") return "TRUE";
    if (v == "false") return "FALSE";
    const bool quoted_number = v.size() > 2 && v.front() == '\'' && v.back() == '\'' &&
                               v.find_first_not_of("0123456789.-", 1) == v.size() - 1;
    if (quoted_number) return v.substr(1, v.size() - 2);
    return v;
  }

  PgSession session_;
  std::string schema_;
};

// A new connection to the PostgreSQL test server whose search path is
// `schema`: another session on a test's schema, or a child process's own.
inline Result<PgSession> connect_to_schema(const std::string& schema) {
  auto conn = PgConn::connect(pg_test_url());
  if (!conn) return fail(conn.error());
  PgSession session(std::move(*conn));
  if (auto r = set_pg_search_path(session, schema); !r) return fail(r.error());
  return session;
}

// The frame of a test on a schema of its own on the PostgreSQL test server:
// its connection's search path is the schema, dropped with everything in it
// at the end.
class PgSchemaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVON_REQUIRE_PG_URL();
    db_ = PgTestDb::open();
    ASSERT_NE(db_, nullptr);
    schema_ = db_->schema();
  }

  // A second connection on the same schema.
  PgSession connect_again() {
    auto session = connect_to_schema(schema_);
    EXPECT_TRUE(session) << session.error().message();
    return std::move(*session);
  }

  PgConn& conn() { return db_->conn(); }
  PgSession& session() { return db_->session(); }

  std::string schema_;
  std::unique_ptr<PgTestDb> db_;
};

// PgSchemaFixture with the job migrations applied to the schema.
class PgMigratedSchemaFixture : public PgSchemaFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgSchemaFixture::SetUp());
    if (IsSkipped()) return;
    auto applied = db_->migrate(list_migrations());
    ASSERT_TRUE(applied) << applied.error().message();
  }
};

// The frame of a test that states a schema rule once and runs it on both
// dialects (parameter SqlDialect): `db_` is an empty database of the
// parameter's dialect, opened by SetUp; the PostgreSQL run needs the test
// server. A derived SetUp calls this one first and returns while `db_` is
// empty (skipped or failed).
class BothDialectsTest : public ::testing::TestWithParam<SqlDialect> {
 protected:
  void SetUp() override {
    if (GetParam() == SqlDialect::Sqlite) {
      db_ = std::make_unique<SqliteTestDb>();
      return;
    }
    TARVON_REQUIRE_PG_URL();
    db_ = PgTestDb::open();
    ASSERT_NE(db_, nullptr);
  }

  std::unique_ptr<TestDb> db_;
};

}  // namespace tarvon::testing_support
