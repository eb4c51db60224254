// The SQLite store in the conformance suite: a fresh migrated file per test.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/sql_harness.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/conformance/workflow_conformance.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

class SqliteHarness final : public SqlHarness {
 public:
  SqliteHarness() { run_.sqlite().pool().set_faults(faults_); }

  const Storage& store() const override { return run_.store(); }
  const SqlStore& sql() const override { return run_.sqlite(); }
  void put_job(const Job& job) override { run_.insert(job); }
  void put_archived(const Job& job) override {
    auto r = testing::insert_archived_job(run_.sqlite(), job);
    ASSERT_TRUE(r) << job.id << ": " << r.error().message();
  }
  void put_dead_letter(const DeadJobEntry& e) override {
    auto done = testing::run_statement(run_.sqlite(), sql::dead_letter_insert(sql::dead_letter_insert_row(e)));
    ASSERT_TRUE(done) << e.id << ": " << done.error().message();
  }
  void put_job_error(const JobError& error) override {
    auto r = testing::insert_job_error(run_.sqlite(), error);
    ASSERT_TRUE(r) << error.id << ": " << r.error().message();
  }
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    run_.depend(job_id, depends_on);
  }
  std::optional<Storage> open_another() const override {
    const auto file = run_.text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    EXPECT_TRUE(file);
    if (!file) return std::nullopt;
    auto opened = SqliteStorage::open(*file, 2, false);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return std::nullopt;
    return Storage(std::make_shared<const SqliteStorage>(std::move(*opened)));
  }
  std::optional<Job> live_row(const std::string& id) const override { return run_.live(id); }
  std::optional<Job> archived_row(const std::string& id) const override { return run_.archived(id); }
  void put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                     int64_t result_len) override {
    const std::vector<db::Bind> binds{db::Bind::int64(from), db::Bind::int64(int64_t{from} + count),
                                      db::Bind::text(job_id), db::Bind::text(kind), db::Bind::int64(result_len)};
    auto r = run_.sqlite().with_connection([&](PooledConn& c) {
      return c.exec(SqlQuery{"WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) "
                             "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
                             "SELECT ?3 || '-' || i, ?3, 'k' || i, i, ?4, ?5, 1 FROM n",
                             binds});
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  void refuse_audit_namespace(const std::string& ns) override {
    // One trigger reads the refused namespaces from a table, so the
    // namespace is bound as a value, never written into the DDL.
    if (!refusing_audit_) {
      run_.exec("CREATE TABLE refused_audit_namespaces (namespace TEXT PRIMARY KEY)");
      run_.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN EXISTS (SELECT 1 FROM "
                "refused_audit_namespaces r WHERE r.namespace = NEW.namespace) BEGIN SELECT RAISE(ABORT, "
                "'audit write refused'); END");
      refusing_audit_ = true;
    }
    exec("INSERT INTO refused_audit_namespaces (namespace) VALUES (?)", {db::Bind::text(ns)});
  }

 private:
  testing::RunStore run_;
  bool refusing_audit_ = false;
};

const HarnessFactory kSqlite{"sqlite", [] { return std::make_unique<SqliteHarness>(); }};

TARVON_CONFORMANCE_FAMILY(Sqlite, Audit, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Cancel, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Claims, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Coord, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, CoordState, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, DeadLetterAdmin, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, DeadLetter, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Enqueue, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, ExecClaims, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Listing, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Open, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Outcome, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Periodic, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, PeriodicFiring, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Reads, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Records, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Retention, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, SqlStore, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Stats, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Steps, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Topics, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Unique, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Workers, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, WorkflowStore, kSqlite);

}  // namespace
}  // namespace tarvon::conformance
