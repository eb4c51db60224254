// Runs every statement of the job-side catalogue, with its sample binds,
// against the real migrated schema: on a SQLite file and on the PostgreSQL
// test server. A column the schema does not have, a table name out of date
// or a bind whose type the server cannot compare with its column fails here,
// before any backend sends the statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>

#include "core/migrations/job_migrations.h"
#include "core/migrations/postgres_runner.h"
#include "core/migrations/sqlite_runner.h"
#include "core/migrations/test_support.h"
#include "core/storage/postgres/pg_conn.h"
#include "core/storage/sql/catalog_jobs_golden_cases.h"
#include "core/storage/sqlite/sqlite_conn.h"

namespace tarvon::sql {
namespace {

// Whole statements only; the listing also holds select lists and fragments.
bool is_statement(const std::string& sql) { return sql.starts_with("SELECT ") || sql.starts_with("DELETE "); }

// The index i counts from 1, as SQLite numbers its parameters. Null is handled before the type
// switch, because SQLite nulls carry no type.
void bind_sqlite(sqlite3_stmt* st, int i, const Bind& b) {
  if (b.is_null()) {
    sqlite3_bind_null(st, i);
    return;
  }
  switch (b.type()) {
    case BindType::Text:
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the bind need not outlive
      // it. An empty string still binds as empty text and not as NULL, because data() is never a
      // null pointer.
      sqlite3_bind_text(st, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
      return;
    case BindType::Bytes:
      sqlite3_bind_blob(st, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
      return;
    case BindType::Int64:
      sqlite3_bind_int64(st, i, b.as_int64());
      return;
    case BindType::Int32:
      sqlite3_bind_int(st, i, b.as_int32());
      return;
    case BindType::Bool:
      sqlite3_bind_int(st, i, b.as_bool() ? 1 : 0);
      return;
    case BindType::Double:
      sqlite3_bind_double(st, i, b.as_double());
      return;
    // Array types land here. The failure is recorded but the test goes on, with that parameter
    // left unbound, which SQLite reads as NULL.
    default:
      ADD_FAILURE() << "an array reached a SQLite bind";
  }
}

TEST(StatementsJobsSchemaTest, EveryStatementRunsOnTheMigratedSqliteSchema) {
  testing_support::TempDir dir;
  // Declared after dir, so the connection is destroyed before the directory object that its file
  // belongs to.
  auto conn = SqliteConn::open(dir.file("db.sqlite"));
  ASSERT_TRUE(conn) << conn.error().message();
  const auto migrations = list_migrations();
  ASSERT_TRUE(run_sqlite_migrations(*conn, "schema_migrations", migrations));
  int ran = 0;
  for (const GoldenCase& c : job_side_golden_cases()) {
    const Rendered r = c.render(Dialect::Sqlite);
    if (!is_statement(r.sql)) continue;
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    sqlite3_stmt* st = nullptr;
    // Preparing resolves the table and column names against the schema, so a wrong name fails
    // here, before a bind is set. The assertion ends the test, as there is no statement to run.
    ASSERT_EQ(sqlite3_prepare_v2(conn->raw(), r.sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn->raw()) << "\n" << r.sql;
    // Finalizes the statement at the end of each pass, also when an assertion returns early, so
    // none is still open when the connection closes.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (size_t i = 0; i < r.binds.size(); ++i) bind_sqlite(st, static_cast<int>(i + 1), r.binds[i]);
    // Stepping goes on until the statement stops returning rows, so errors raised only while
    // running are seen too. SQLITE_DONE is the one good end.
    int rc = sqlite3_step(st);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(conn->raw()) << "\n" << r.sql;
    ++ran;
  }
  // Guards against an empty success: if is_statement stopped matching, the loop would skip every
  // case and report nothing.
  EXPECT_GT(ran, 100);
}

void put_be32(std::string& out, uint32_t v) {
  // Writes the highest byte first, so 25 becomes the bytes 0, 0, 0, 25. The shift is signed
  // because the loop ends when it drops to -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The binary array form: dimensions, no-null flag, element type, then one
// length-prefixed element after another.
template <typename Items, typename Encode>
std::string pg_array(uint32_t element_oid, const Items& items, Encode encode) {
  std::string out;
  // An empty list has zero dimensions and stops after the 12-byte header. Otherwise the item count
  // and a lower bound of 1 follow, so one item abc takes 12 + 8 + 4 + 3 = 27 bytes.
  put_be32(out, items.empty() ? 0 : 1);
  put_be32(out, 0);
  put_be32(out, element_oid);
  if (!items.empty()) {
    put_be32(out, static_cast<uint32_t>(items.size()));
    put_be32(out, 1);
  }
  for (const auto& item : items) {
    const std::string e = encode(item);
    put_be32(out, static_cast<uint32_t>(e.size()));
    out += e;
  }
  return out;
}

PgParam pg_param(const Bind& b) {
  // The type comes from the catalogue's own mapping and is sent with nulls and arrays, so the
  // server can check even a null against its column.
  const auto type = static_cast<PgType>(pg_type_oid(b.type()));
  if (b.is_null()) return PgParam::null(type);
  switch (b.type()) {
    case BindType::Text:
      return PgParam::text(b.as_string());
    case BindType::Bytes:
      return PgParam::bytea(b.as_string());
    case BindType::Int64:
      return PgParam::int8(b.as_int64());
    case BindType::Int32:
      return PgParam::int4(b.as_int32());
    case BindType::Bool:
      return PgParam::boolean(b.as_bool());
    case BindType::Double:
      return PgParam::float8(b.as_double());
    case BindType::TextArray:
      return {type, pg_array(25, b.as_text_array(), [](const std::string& s) { return s; })};
    case BindType::Int32Array:
      return {type, pg_array(23, b.as_int32_array(), [](int32_t v) {
                std::string e;
                put_be32(e, static_cast<uint32_t>(v));
                return e;
              })};
  }
  return PgParam::null(type);
}

class StatementsJobsPgSchemaTest : public testing_support::PgSchemaFixture {};

TEST_F(StatementsJobsPgSchemaTest, EveryStatementRunsOnTheMigratedPostgresSchema) {
  const auto migrations = list_migrations();
  auto applied = run_postgres_migrations(conn(), "schema_migrations", migrations);
  ASSERT_TRUE(applied) << applied.error().message();
  int ran = 0;
  for (const GoldenCase& c : job_side_golden_cases()) {
    const Rendered r = c.render(Dialect::Postgres);
    if (!is_statement(r.sql)) continue;
    SCOPED_TRACE(c.name + " [" + c.variant + "]");
    std::vector<PgParam> params;
    for (const Bind& b : r.binds) params.push_back(pg_param(b));
    auto result = conn().exec_params(r.sql, params, true);
    // An expectation, so one rejected statement does not hide the results of the others. The error
    // text is read only when the call failed.
    EXPECT_TRUE(result) << (result ? "" : result.error().message()) << "\n" << r.sql;
    ++ran;
  }
  EXPECT_GT(ran, 100);
}

}  // namespace
}  // namespace tarvon::sql
