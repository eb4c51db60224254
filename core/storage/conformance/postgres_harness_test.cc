// The PostgreSQL store in the conformance suite: a database of its own per
// test, copied from the migrated template (core/testing/pg_test_database.h),
// on the server scripts/test-services.sh starts (TARVON_TEST_PG_URL).
// Without the server the tests skip, except where servers are required (CI,
// TARVON_TEST_STRICT=1): there they fail.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/uuid7.h"
#include "core/migrations/statement.h"
#include "core/migrations/test_support.h"
#include "core/storage/conformance/sql_harness.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/conformance/workflow_conformance.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/storage/sqlstore/statements.h"
#include "core/testing/pg_test_database.h"

namespace tarvon::conformance {
namespace {

using testing_support::pg_test_url;

constexpr std::string_view kLateColumnsUpdate =
    "UPDATE jobs SET started_at = $1, completed_at = $2, result = $3, error = $4, progress = $5 WHERE id = $6";

// Records a skip (or, where servers are required, a failure) on the test
// being set up, which then does not run.
void require_server() { TARVON_REQUIRE_PG_URL(); }

class PostgresHarness final : public SqlHarness {
 public:
  PostgresHarness() {
    require_server();
    if (pg_test_url().empty()) return;
    auto db = testing_support::PgTestDatabase::create();
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return;
    db_.emplace(std::move(*db));
    auto opened = PostgresStorage::open(db_->url(), 4, db_->schema(), false);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    store_ = std::make_shared<const PostgresStorage>(std::move(*opened));
    store_->pool().set_faults(faults_);
    front_.emplace(store_);
  }
  ~PostgresHarness() override {
    front_.reset();
    store_.reset();
    db_.reset();
  }

  const Storage& store() const override { return *front_; }
  const SqlStore& sql() const override { return *store_; }

  void put_job(const Job& job) override {
    run(sql::jobs_insert(sql::jobs_insert_row(job)), job.id);
    if (!(job.started_at || job.completed_at || job.result || job.error || job.progress)) return;
    exec(kLateColumnsUpdate,
         {db::Bind::int64_or_null(job.started_at), db::Bind::int64_or_null(job.completed_at),
          db::Bind::bytes_or_null(job.result), db::Bind::text_or_null(job.error),
          db::Bind::int32_or_null(job.progress), db::Bind::text(job.id)});
  }
  void put_archived(const Job& job) override {
    run(sql::archived_jobs_insert(sql::archived_jobs_insert_row(job)), job.id);
  }
  void put_dead_letter(const DeadJobEntry& e) override {
    run(sql::dead_letter_insert(sql::dead_letter_insert_row(e)), e.id);
  }
  void put_job_error(const JobError& error) override {
    run(sql::job_errors_insert({error.id, error.job_id, error.attempt, error.error, error.failed_at}), error.id);
  }
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    run(sql::job_dependencies_insert({new_uuid7(), job_id, depends_on}), job_id + " > " + depends_on);
  }
  std::optional<Storage> open_another() const override {
    auto opened = PostgresStorage::open(db_->url(), 2, db_->schema(), false);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return std::nullopt;
    return Storage(std::make_shared<const PostgresStorage>(std::move(*opened)));
  }
  std::optional<Job> live_row(const std::string& id) const override {
    auto r = store_->with_connection(
        [&](SqlSession& c) { return sqlstore::query_job(c, sql::jobs_by_id_select(id)); });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::nullopt);
  }
  std::optional<Job> archived_row(const std::string& id) const override {
    auto r = store_->with_connection([&](SqlSession& c) -> Result<std::optional<Job>> {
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
  void put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                     int64_t result_len) override {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
         "SELECT $1 || '-' || i, $1, 'k' || i, i, $2, $3, 1 FROM generate_series($4::integer, $5::integer) AS i",
         {db::Bind::text(job_id), db::Bind::text(kind), db::Bind::int32(static_cast<int32_t>(result_len)),
          db::Bind::int32(from), db::Bind::int32(from + count - 1)});
  }
  void refuse_audit_namespace(const std::string& ns) override {
    // One trigger reads the refused namespaces from a table, so the
    // namespace is bound as a value, never written into the DDL.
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

 private:
  void run(const sql::Statement& statement, const std::string& what) const {
    auto r = store_->with_connection([&](SqlSession& c) { return sqlstore::exec(c, statement); });
    ASSERT_TRUE(r) << what << ": " << r.error().message();
  }
  std::optional<testing_support::PgTestDatabase> db_;
  bool refusing_audit_ = false;
  std::shared_ptr<const PostgresStorage> store_;
  std::optional<Storage> front_;
};

const HarnessFactory kPostgres{"postgres", [] { return std::make_unique<PostgresHarness>(); }};

TARVON_CONFORMANCE_FAMILY(Postgres, Audit, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Cancel, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Claims, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Coord, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, CoordState, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, DeadLetterAdmin, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, DeadLetter, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Enqueue, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, ExecClaims, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Listing, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Open, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Outcome, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Periodic, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, PeriodicFiring, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Reads, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Records, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Retention, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, SqlStore, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Stats, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Steps, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Topics, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Unique, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Workers, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, WorkflowStore, kPostgres);

}  // namespace
}  // namespace tarvon::conformance
