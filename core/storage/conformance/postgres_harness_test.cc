// The PostgreSQL store in the conformance suite: a fresh schema per test,
// migrated, on the server scripts/test-services.sh starts
// (TARVON_TEST_PG_URL). Without the server the tests skip, except where
// servers are required (CI, TARVON_TEST_STRICT=1): there they fail.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/uuid7.h"
#include "core/migrations/statement.h"
#include "core/migrations/test_support.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/storage/sql/catalog_archive.h"
#include "core/storage/sql/catalog_jobs.h"
#include "core/storage/sql/insert_rows.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sql/job_insert_rows.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon::conformance {
namespace {

using testing_support::pg_test_url;

constexpr std::string_view kLateColumnsUpdate =
    "UPDATE jobs SET started_at = $1, completed_at = $2, result = $3, error = $4, progress = $5 WHERE id = $6";

// Records a skip (or, where servers are required, a failure) on the test
// being set up, which then does not run.
void require_server() { TARVON_REQUIRE_PG_URL(); }

class PostgresHarness final : public StoreHarness {
 public:
  PostgresHarness() {
    require_server();
    if (pg_test_url().empty()) return;
    schema_ = testing_support::unique_schema_name("conf");
    auto opened = PostgresStorage::open(pg_test_url(), 4, schema_, true);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return;
    store_ = std::make_shared<const PostgresStorage>(std::move(*opened));
    front_.emplace(store_);
  }
  ~PostgresHarness() override {
    front_.reset();
    store_.reset();
    if (schema_.empty()) return;
    auto conn = PgConn::connect(pg_test_url());
    if (conn) (void)conn->exec("DROP SCHEMA IF EXISTS " + quote_pg_identifier(schema_) + " CASCADE");
  }

  const Storage& store() const override { return *front_; }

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
    sql::DeadLetterInsertRow r;
    r.id = e.id;
    r.original_job_id = e.original_job_id;
    r.queue = e.queue;
    r.task_name = e.task_name;
    r.payload = e.payload;
    r.error = e.error;
    r.retry_count = e.retry_count;
    r.failed_at = e.failed_at;
    r.metadata = e.metadata;
    r.notes = e.notes;
    r.priority = e.priority;
    r.max_retries = e.max_retries;
    r.timeout_ms = e.timeout_ms;
    r.result_ttl_ms = e.result_ttl_ms;
    r.ns = e.ns;
    r.dlq_retry_count = e.dlq_retry_count;
    r.shed = e.shed;
    r.origin_job_id = e.origin_job_id;
    r.job_metadata = e.job_metadata;
    r.enqueued_by = e.enqueued_by;
    run(sql::dead_letter_insert(r), e.id);
  }
  void put_job_error(const JobError& error) override {
    run(sql::job_errors_insert({error.id, error.job_id, error.attempt, error.error, error.failed_at}), error.id);
  }
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    run(sql::job_dependencies_insert({new_uuid7(), job_id, depends_on}), job_id + " > " + depends_on);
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
  std::optional<int32_t> delivery_attempts(const std::string& topic, const std::string& subscription_name,
                                           const std::string& message_id) const override {
    std::optional<int32_t> out;
    query("SELECT attempts FROM topic_deliveries WHERE topic = $1 AND subscription_name = $2 AND message_id = $3",
          {db::Bind::text(topic), db::Bind::text(subscription_name), db::Bind::text(message_id)},
          [&](const db::RowView& row) {
            out = static_cast<int32_t>(*row.int64_at(0));
          });
    return out;
  }
  void put_claim(const ClaimRecord& claim) override {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) VALUES ($1, $2, "
         "$3, $4, $5)",
         {db::Bind::text(claim.job_id), db::Bind::text(claim.owner), db::Bind::int64(claim.claimed_at),
          db::Bind::int64_or_null(claim.epoch), db::Bind::int64_or_null(claim.settle_deadline_ms)});
  }
  std::optional<ClaimRecord> claim_record(const std::string& job_id) const override {
    std::optional<ClaimRecord> out;
    query("SELECT worker_id, claimed_at, epoch, settle_deadline_ms FROM execution_claims WHERE job_id = $1",
          {db::Bind::text(job_id)}, [&](const db::RowView& row) {
            ClaimRecord claim{job_id, *row.text_at(0), *row.int64_at(1), std::nullopt, std::nullopt};
            if (!row.is_null(2)) claim.epoch = *row.int64_at(2);
            if (!row.is_null(3)) claim.settle_deadline_ms = *row.int64_at(3);
            out = std::move(claim);
          });
    return out;
  }
  void put_step(const std::string& job_id, const std::string& step_key) override {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ($1, $2, $3, 0, "
         "'run', 0, 1)",
         {db::Bind::text(step_key + "-" + job_id), db::Bind::text(job_id), db::Bind::text(step_key)});
  }
  int64_t count_records(Records kind, const std::optional<std::string>& job_id) const override {
    std::string table;
    std::string column = "job_id";
    switch (kind) {
      case Records::Jobs:
        table = "jobs";
        column = "id";
        break;
      case Records::Dependencies:
        table = "job_dependencies";
        break;
      case Records::Claims:
        table = "execution_claims";
        break;
      case Records::Steps:
        table = "job_steps";
        break;
      case Records::Metrics:
        table = "task_metrics";
        break;
      case Records::JobErrors:
        table = "job_errors";
        break;
      case Records::Archived:
        table = "archived_jobs";
        column = "id";
        break;
      case Records::DeadLetters:
        table = "dead_letter";
        column = "original_job_id";
        break;
    }
    std::vector<db::Bind> binds;
    if (job_id) binds.push_back(db::Bind::text(*job_id));
    int64_t out = -1;
    query("SELECT COUNT(*) FROM " + table + (job_id ? " WHERE " + column + " = $1" : ""), binds,
          [&](const db::RowView& row) { out = *row.int64_at(0); });
    return out;
  }

  bool like_ignores_case() const override { return false; }
  bool nulls_first_descending() const override { return true; }

  Result<bool> take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                              int64_t now) const override {
    return (*store_).take_tokens_at(key, max_tokens, refill_rate, cost, now);
  }
  Result<bool> acquire_lock_at(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                               int64_t now) const override {
    return (*store_).acquire_lock_at(lock_name, owner_id, ttl_ms, now);
  }
  Result<bool> extend_lock_at(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                              int64_t now) const override {
    return (*store_).extend_lock_at(lock_name, owner_id, ttl_ms, now);
  }
  Result<void> register_worker_at(const WorkerRegistration& registration, int64_t now) const override {
    return (*store_).register_worker_at(registration, now);
  }
  Result<std::vector<std::string>> reap_dead_workers_at(int64_t now) const override {
    return (*store_).reap_dead_workers_at(now);
  }
  bool resave_keeps_absent_values() const override { return true; }

 private:
  void run(const sql::Statement& statement, const std::string& what) const {
    auto r = store_->with_connection([&](SqlSession& c) { return sqlstore::exec(c, statement); });
    ASSERT_TRUE(r) << what << ": " << r.error().message();
  }
  void exec(std::string_view sql, const std::vector<db::Bind>& binds) const {
    auto r = store_->with_connection([&](SqlSession& c) { return c.exec(SqlQuery{sql, binds}); });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
  }
  template <typename OnRow>
  void query(const std::string& sql, const std::vector<db::Bind>& binds, OnRow on_row) const {
    auto r = store_->with_connection([&](SqlSession& c) {
      return c.query(SqlQuery{sql, binds}, [&](const db::RowView& row) -> Result<void> {
        on_row(row);
        return {};
      });
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
  }

  std::string schema_;
  std::shared_ptr<const PostgresStorage> store_;
  std::optional<Storage> front_;
};

const HarnessFactory kPostgres{"postgres", [] { return std::make_unique<PostgresHarness>(); }};

TARVON_CONFORMANCE_FAMILY(Postgres, Cancel, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Claims, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Coord, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, CoordState, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, DeadLetterAdmin, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, DeadLetter, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Enqueue, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, ExecClaims, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Listing, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Outcome, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Periodic, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Reads, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Records, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Topics, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Unique, kPostgres);
TARVON_CONFORMANCE_FAMILY(Postgres, Workers, kPostgres);

}  // namespace
}  // namespace tarvon::conformance
