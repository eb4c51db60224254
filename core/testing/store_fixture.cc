/*
 * Opens SQLite and PostgreSQL stores for tests behind one harness interface. A constructor opens
 * the backend, gives its pool the harness's fault plan and then puts the Storage front over that
 * same backend, so front operations and raw SQL reach one database. A SQLite store that fails to
 * open ends the process, whereas a PostgreSQL one leaves the harness without a store. The
 * factories at the end make a new store on each call.
 */
#include "core/testing/store_fixture.h"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include "core/db/sqlite/failing_vfs.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::testing {
namespace {

using testing_support::pg_test_url;

// Records a skip (or, where servers are required, a failure) on the test
// being set up, which then does not run.
void require_pg_server() { TARVON_REQUIRE_PG_URL(); }

}  // namespace

// ---- SQLite.

SqliteTestStore::SqliteTestStore(uint32_t pool_size) {
  // A SQLite connection gets its VFS when it is opened, so the install has to come before the pool
  // opens any.
  testing_support::install_failing_sqlite_vfs();
  auto opened = SqliteStorage::open(path(), pool_size, true);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    std::abort();  // every door below needs the store
  }
  backend_ = std::make_shared<const SqliteStorage>(std::move(*opened));
  // Set only after the open has succeeded, so the fault plan does not apply to the opening itself.
  backend_->pool().set_faults(faults_);
  front_.emplace(backend_);
}

void SqliteTestStore::fail_write_step(int n, conformance::StepFault fault) {
  // Only `Failed` goes to the file; the other faults stay with the base class's plan.
  if (fault != conformance::StepFault::Failed) return SqlHarness::fail_write_step(n, fault);
  testing_support::fail_wal_commit(path(), n);
}
size_t SqliteTestStore::unfired_faults() const {
  // Faults are queued in two places, so both are added up; leaving one out would hide a fault that
  // never fired.
  return SqlHarness::unfired_faults() + testing_support::unfired_wal_commit_faults(path());
}

std::optional<Storage> SqliteTestStore::open_another() const {
  return another_store(SqliteStorage::open(path(), 2, false));
}
void SqliteTestStore::put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                                    int64_t result_len) {
  // The upper bound ?2 is exclusive: from 5 with count 3 binds 8 and inserts 5, 6 and 7. The sum
  // is made in 64 bits so that it cannot overflow int32.
  exec("WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
       "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
       "SELECT ?3 || '-' || i, ?3, 'k' || i, i, ?4, ?5, 1 FROM n",
       {db::Bind::int64(from), db::Bind::int64(int64_t{from} + count), db::Bind::text(job_id), db::Bind::text(kind),
        db::Bind::int64(result_len)});
}
void SqliteTestStore::create_audit_refusal() {
  exec("CREATE TABLE refused_audit_namespaces (namespace TEXT PRIMARY KEY)");
  // The trigger does nothing until a test puts a namespace in the table. ABORT undoes the failing
  // statement but leaves its transaction open.
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN EXISTS (SELECT 1 FROM "
       "refused_audit_namespaces r WHERE r.namespace = NEW.namespace) BEGIN SELECT RAISE(ABORT, "
       "'audit write refused'); END");
}

void SqliteTestStore::exec(const std::string& sql) const {
  auto r = exec_sql(sqlite(), sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
}

int64_t SqliteTestStore::count(const std::string& sql) const { return query_int(sqlite(), sql); }

std::optional<std::string> SqliteTestStore::text(const std::string& sql) const {
  auto r = sqlite().with_connection([&](PooledConn& c) -> Result<std::optional<std::string>> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No row is a normal answer, not an error, so it does not fail the test.
    if (!*row) return std::optional<std::string>();
    return stmt->column_opt_text(0);
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r.value_or(std::nullopt);
}

void SqliteTestStore::limit_binds_to_999() const {
  auto r = sqlite().with_connection([](PooledConn& c) -> Result<void> {
    sqlite3_limit(c.conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
    return {};
  });
  EXPECT_TRUE(r);
}

// ---- PostgreSQL.

PgTestStore::PgTestStore(uint32_t pool_size) {
  require_pg_server();
  // The skip or failure recorded by the helper does not end this constructor, so the missing URL
  // is tested again here.
  if (pg_test_url().empty()) return;
  auto db = testing_support::PgTestDatabase::create();
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return;
  db_.emplace(std::move(*db));
  auto opened = PostgresStorage::open(db_->url(), pool_size, db_->schema(), false);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return;
  backend_ = std::make_shared<const PostgresStorage>(std::move(*opened));
  backend_->pool().set_faults(faults_);
  front_.emplace(backend_);
}

PgTestStore::~PgTestStore() {
  // Connections close before the database goes, because PostgreSQL refuses to drop a database that
  // still has sessions.
  front_.reset();
  backend_.reset();
  db_.reset();
}

std::optional<Storage> PgTestStore::open_another() const {
  return another_store(PostgresStorage::open(db_->url(), 2, db_->schema(), false));
}
void PgTestStore::put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                                int64_t result_len) {
  // generate_series includes its upper bound, hence the - 1: from 5 with count 3 runs 5 to 7, and
  // count 0 gives an empty series.
  exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
       "SELECT $1 || '-' || i, $1, 'k' || i, i, $2, $3, 1 FROM generate_series($4::integer, $5::integer) AS i",
       {db::Bind::text(job_id), db::Bind::text(kind), db::Bind::int32(static_cast<int32_t>(result_len)),
        db::Bind::int32(from), db::Bind::int32(from + count - 1)});
}
void PgTestStore::create_audit_refusal() {
  exec("CREATE TABLE refused_audit_namespaces (namespace text PRIMARY KEY)", {});
  // Created before the trigger that names it. RETURN NEW lets the row through; a NULL from a
  // BEFORE row trigger would silently drop it.
  exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN IF EXISTS (SELECT 1 FROM "
       "refused_audit_namespaces r WHERE r.namespace = NEW.namespace) THEN RAISE EXCEPTION 'audit write "
       "refused'; END IF; RETURN NEW; END $f$",
       {});
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()", {});
}

// ---- Factories.

conformance::HarnessFactory sqlite_store_factory() {
  return {"sqlite", [] { return std::make_unique<SqliteTestStore>(); }};
}

conformance::HarnessFactory postgres_store_factory() {
  // Without a server this still returns a harness, but one whose opened() is false.
  return {"postgres", [] { return std::make_unique<PgTestStore>(); }};
}

}  // namespace tarvon::testing
