#include "core/testing/store_fixture.h"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include "core/base/uuid7.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/storage/sqlstore/statements.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::testing {
namespace {

using testing_support::pg_test_url;

constexpr std::string_view kPgLateColumnsUpdate =
    "UPDATE jobs SET started_at = $1, completed_at = $2, result = $3, error = $4, progress = $5 WHERE id = $6";

// The archived row of `id` as the archive select reads it.
std::optional<Job> read_archived_row(const SqlStore& store, const std::string& id) {
  auto r = store.with_connection([&](SqlSession& c) -> Result<std::optional<Job>> {
    std::optional<Job> out;
    auto q = sqlstore::query(c, sql::archived_jobs_by_id_select(id), [&](const db::RowView& row) -> Result<void> {
      auto job = sql::archived_job_from_select_row(row);
      if (!job) return fail(job.error());
      out = std::move(*job);
      return {};
    });
    if (!q) return fail(q.error());
    return out;
  });
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

std::optional<Job> read_live_row(const SqlStore& store, const std::string& id) {
  auto r = store.with_connection([&](SqlSession& c) { return sqlstore::query_job(c, sql::jobs_by_id_select(id)); });
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

// Records a skip (or, where servers are required, a failure) on the test
// being set up, which then does not run.
void require_pg_server() { TARVON_REQUIRE_PG_URL(); }

}  // namespace

// ---- SQLite.

SqliteTestStore::SqliteTestStore(uint32_t pool_size) {
  auto opened = SqliteStorage::open(path(), pool_size, true);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    std::abort();  // every door below needs the store
  }
  backend_ = std::make_shared<const SqliteStorage>(std::move(*opened));
  backend_->pool().set_faults(faults_);
  front_.emplace(backend_);
}

void SqliteTestStore::put_job(const Job& job) {
  auto r = insert_live_job(sqlite(), job);
  ASSERT_TRUE(r) << job.id << ": " << r.error().message();
}
void SqliteTestStore::put_archived(const Job& job) {
  auto r = insert_archived_job(sqlite(), job);
  ASSERT_TRUE(r) << job.id << ": " << r.error().message();
}
void SqliteTestStore::put_dead_letter(const DeadJobEntry& e) {
  auto done = run_statement(sqlite(), sql::dead_letter_insert(sql::dead_letter_insert_row(e)));
  ASSERT_TRUE(done) << e.id << ": " << done.error().message();
}
void SqliteTestStore::put_job_error(const JobError& error) {
  auto r = insert_job_error(sqlite(), error);
  ASSERT_TRUE(r) << error.id << ": " << r.error().message();
}
void SqliteTestStore::put_dependency(const std::string& job_id, const std::string& depends_on) {
  auto r = insert_dependency(sqlite(), job_id, depends_on);
  EXPECT_TRUE(r) << job_id << " > " << depends_on << ": " << r.error().message();
}
std::optional<Storage> SqliteTestStore::open_another() const {
  auto opened = SqliteStorage::open(path(), 2, false);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return std::nullopt;
  return Storage(std::make_shared<const SqliteStorage>(std::move(*opened)));
}
std::optional<Job> SqliteTestStore::live_row(const std::string& id) const { return read_live_row(sql(), id); }
std::optional<Job> SqliteTestStore::archived_row(const std::string& id) const { return read_archived_row(sql(), id); }
void SqliteTestStore::put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                                    int64_t result_len) {
  exec("WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
       "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
       "SELECT ?3 || '-' || i, ?3, 'k' || i, i, ?4, ?5, 1 FROM n",
       {db::Bind::int64(from), db::Bind::int64(int64_t{from} + count), db::Bind::text(job_id), db::Bind::text(kind),
        db::Bind::int64(result_len)});
}
void SqliteTestStore::refuse_audit_namespace(const std::string& ns) {
  // One trigger reads the refused namespaces from a table, so the namespace
  // is bound as a value, never written into the DDL.
  if (!refusing_audit_) {
    exec("CREATE TABLE refused_audit_namespaces (namespace TEXT PRIMARY KEY)");
    exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN EXISTS (SELECT 1 FROM "
         "refused_audit_namespaces r WHERE r.namespace = NEW.namespace) BEGIN SELECT RAISE(ABORT, "
         "'audit write refused'); END");
    refusing_audit_ = true;
  }
  exec("INSERT INTO refused_audit_namespaces (namespace) VALUES (?)", {db::Bind::text(ns)});
}

void SqliteTestStore::exec(const std::string& sql) const {
  auto r = exec_sql(sqlite(), sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
}

int64_t SqliteTestStore::count(const std::string& sql) const {
  auto r = sqlite().with_connection([&](PooledConn& c) -> Result<int64_t> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return *row ? stmt->column_int64(0) : -1;
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r.value_or(-1);
}

std::optional<std::string> SqliteTestStore::text(const std::string& sql) const {
  auto r = sqlite().with_connection([&](PooledConn& c) -> Result<std::optional<std::string>> {
    auto stmt = c.conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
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
  front_.reset();
  backend_.reset();
  db_.reset();
}

void PgTestStore::put_job(const Job& job) {
  run(sql::jobs_insert(sql::jobs_insert_row(job)), job.id);
  if (!(job.started_at || job.completed_at || job.result || job.error || job.progress)) return;
  exec(kPgLateColumnsUpdate,
       {db::Bind::int64_or_null(job.started_at), db::Bind::int64_or_null(job.completed_at),
        db::Bind::bytes_or_null(job.result), db::Bind::text_or_null(job.error), db::Bind::int32_or_null(job.progress),
        db::Bind::text(job.id)});
}
void PgTestStore::put_archived(const Job& job) {
  run(sql::archived_jobs_insert(job), job.id);
}
void PgTestStore::put_dead_letter(const DeadJobEntry& e) { run(sql::dead_letter_insert(sql::dead_letter_insert_row(e)), e.id); }
void PgTestStore::put_job_error(const JobError& error) {
  run(sql::job_errors_insert({error.id, error.job_id, error.attempt, error.error, error.failed_at}), error.id);
}
void PgTestStore::put_dependency(const std::string& job_id, const std::string& depends_on) {
  run(sql::job_dependencies_insert({new_uuid7(), job_id, depends_on}), job_id + " > " + depends_on);
}
std::optional<Storage> PgTestStore::open_another() const {
  auto opened = PostgresStorage::open(db_->url(), 2, db_->schema(), false);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return std::nullopt;
  return Storage(std::make_shared<const PostgresStorage>(std::move(*opened)));
}
std::optional<Job> PgTestStore::live_row(const std::string& id) const { return read_live_row(sql(), id); }
std::optional<Job> PgTestStore::archived_row(const std::string& id) const { return read_archived_row(sql(), id); }
void PgTestStore::put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                                int64_t result_len) {
  exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
       "SELECT $1 || '-' || i, $1, 'k' || i, i, $2, $3, 1 FROM generate_series($4::integer, $5::integer) AS i",
       {db::Bind::text(job_id), db::Bind::text(kind), db::Bind::int32(static_cast<int32_t>(result_len)),
        db::Bind::int32(from), db::Bind::int32(from + count - 1)});
}
void PgTestStore::refuse_audit_namespace(const std::string& ns) {
  // One trigger reads the refused namespaces from a table, so the namespace
  // is bound as a value, never written into the DDL.
  if (!refusing_audit_) {
    exec("CREATE TABLE refused_audit_namespaces (namespace text PRIMARY KEY)", {});
    exec("CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN IF EXISTS (SELECT 1 FROM "
         "refused_audit_namespaces r WHERE r.namespace = NEW.namespace) THEN RAISE EXCEPTION 'audit write "
         "refused'; END IF; RETURN NEW; END $f$",
         {});
    exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION refuse_audit()", {});
    refusing_audit_ = true;
  }
  exec("INSERT INTO refused_audit_namespaces (namespace) VALUES ($1)", {db::Bind::text(ns)});
}

void PgTestStore::run(const sql::Statement& statement, const std::string& what) const {
  auto r = backend_->with_connection([&](SqlSession& c) { return sqlstore::exec(c, statement); });
  ASSERT_TRUE(r) << what << ": " << r.error().message();
}

// ---- Factories.

conformance::HarnessFactory sqlite_store_factory() {
  return {"sqlite", [] { return std::make_unique<SqliteTestStore>(); }};
}

conformance::HarnessFactory postgres_store_factory() {
  return {"postgres", [] { return std::make_unique<PgTestStore>(); }};
}

}  // namespace tarvon::testing
