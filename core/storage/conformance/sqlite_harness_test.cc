// The SQLite store in the conformance suite: a fresh migrated file per test.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/storage/sql/insert_rows.h"
#include "core/storage/sql/insert_statements.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class SqliteHarness final : public StoreHarness {
 public:
  const Storage& store() const override { return run_.store(); }
  void put_job(const Job& job) override { run_.insert(job); }
  void put_archived(const Job& job) override {
    auto r = testing::insert_archived_job(run_.sqlite(), job);
    ASSERT_TRUE(r) << job.id << ": " << r.error().message();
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
    auto done = testing::run_statement(run_.sqlite(), sql::dead_letter_insert(r));
    ASSERT_TRUE(done) << e.id << ": " << done.error().message();
  }
  void put_job_error(const JobError& error) override {
    auto r = testing::insert_job_error(run_.sqlite(), error);
    ASSERT_TRUE(r) << error.id << ": " << r.error().message();
  }
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    run_.depend(job_id, depends_on);
  }
  std::optional<Job> live_row(const std::string& id) const override { return run_.live(id); }
  std::optional<Job> archived_row(const std::string& id) const override { return run_.archived(id); }
  std::optional<int32_t> delivery_attempts(const std::string& topic, const std::string& subscription_name,
                                           const std::string& message_id) const override {
    // The names come from the tests themselves; quoted all the same.
    auto attempts = run_.text("SELECT attempts FROM topic_deliveries WHERE topic = " + quoted(topic) +
                              " AND subscription_name = " + quoted(subscription_name) +
                              " AND message_id = " + quoted(message_id));
    if (!attempts) return std::nullopt;
    return static_cast<int32_t>(std::stol(*attempts));
  }
  void put_claim(const ClaimRecord& claim) override {
    run_.claim_row(claim.job_id, claim.owner, claim.claimed_at, claim.epoch, claim.settle_deadline_ms);
  }
  std::optional<ClaimRecord> claim_record(const std::string& job_id) const override {
    std::optional<ClaimRecord> out;
    const std::vector<db::Bind> binds{db::Bind::text(job_id)};
    auto r = run_.sqlite().with_connection([&](PooledConn& c) {
      return c.query(SqlQuery{"SELECT worker_id, claimed_at, epoch, settle_deadline_ms FROM execution_claims "
                              "WHERE job_id = ?1",
                              binds},
                     [&](const db::RowView& row) -> Result<void> {
                       ClaimRecord claim{job_id, *row.text_at(0), *row.int64_at(1), std::nullopt, std::nullopt};
                       if (!row.is_null(2)) claim.epoch = *row.int64_at(2);
                       if (!row.is_null(3)) claim.settle_deadline_ms = *row.int64_at(3);
                       out = std::move(claim);
                       return {};
                     });
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
  void put_step(const std::string& job_id, const std::string& step_key) override {
    run_.exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('" +
              step_key + "-" + job_id + "', '" + job_id + "', '" + step_key + "', 0, 'run', 0, 1)");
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
    // Test ids are plain words; no quoting needed beyond the fixture's own.
    return run_.count("SELECT COUNT(*) FROM " + table + (job_id ? " WHERE " + column + " = '" + *job_id + "'" : ""));
  }

  bool like_ignores_case() const override { return true; }
  bool nulls_first_descending() const override { return false; }

  Result<bool> take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                              int64_t now) const override {
    return run_.sqlite().take_tokens_at(key, max_tokens, refill_rate, cost, now);
  }
  Result<bool> acquire_lock_at(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                               int64_t now) const override {
    return run_.sqlite().acquire_lock_at(lock_name, owner_id, ttl_ms, now);
  }
  Result<bool> extend_lock_at(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                              int64_t now) const override {
    return run_.sqlite().extend_lock_at(lock_name, owner_id, ttl_ms, now);
  }
  Result<void> register_worker_at(const WorkerRegistration& registration, int64_t now) const override {
    return run_.sqlite().register_worker_at(registration, now);
  }
  Result<std::vector<std::string>> reap_dead_workers_at(int64_t now) const override {
    return run_.sqlite().reap_dead_workers_at(now);
  }
  bool resave_keeps_absent_values() const override { return false; }

 private:
  testing::RunStore run_;
};

const HarnessFactory kSqlite{"sqlite", [] { return std::make_unique<SqliteHarness>(); }};

TARVON_CONFORMANCE_FAMILY(Sqlite, Cancel, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Claims, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Coord, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, CoordState, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, DeadLetterAdmin, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, DeadLetter, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Enqueue, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, ExecClaims, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Listing, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Outcome, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Periodic, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Reads, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Records, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Topics, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Unique, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Workers, kSqlite);

}  // namespace
}  // namespace tarvon::conformance
