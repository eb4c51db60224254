// The SQLite store in the conformance suite: a fresh migrated file per test.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/sql_harness_reads.h"
#include "core/storage/conformance/store_harness.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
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
  std::vector<DeadLetterRecord> dead_letter_rows(const std::string& original_job_id) const override {
    return sql_dead_letter_rows(run_.sqlite(), original_job_id);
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
  int64_t count_records(Records kind, const std::optional<std::string>& job_id) const override {
    const auto [table, column] = records_table(kind);
    // Test ids are plain words; no quoting needed beyond the fixture's own.
    return run_.count("SELECT COUNT(*) FROM " + table + (job_id ? " WHERE " + column + " = '" + *job_id + "'" : ""));
  }

  void refuse_audit_operation(const std::string& operation) override {
    run_.exec("CREATE TRIGGER refuse_audit_" + std::to_string(++triggers_) +
              " BEFORE INSERT ON audit_log WHEN NEW.operation = " + quoted(operation) +
              " BEGIN SELECT RAISE(ABORT, 'audit write refused'); END");
  }
  std::vector<AuditRecord> audit_records() const override { return sql_audit_records(*sql_store()); }
  const SqlStore* sql_store() const override { return &run_.sqlite(); }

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
  int triggers_ = 0;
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
TARVON_CONFORMANCE_FAMILY(Sqlite, Reads, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Records, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Retention, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Stats, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Steps, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Topics, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Unique, kSqlite);
TARVON_CONFORMANCE_FAMILY(Sqlite, Workers, kSqlite);

}  // namespace
}  // namespace tarvon::conformance
