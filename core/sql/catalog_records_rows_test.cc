// The row readers on rows of the migrated schema, read through the stores'
// own row views: SQLite's, and PostgreSQL's in binary result form (needs
// TARVON_TEST_PG_URL; skips without it, except where servers are required:
// CI, scripts/test.sh).
#include "core/sql/catalog_records_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/testing/test_support.h"
#include "core/db/postgres/pg_conn.h"
#include "core/db/postgres/pg_session.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/sql/catalog_coord.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_db.h"
#include "core/sql/catalog_periodic.h"
#include "core/sql/catalog_records.h"
#include "core/sql/catalog_topics.h"

namespace tarvon::sql {
namespace {

// Runs one statement and hands every row to `each`.
using RowSink = std::function<void(const RowView&)>;

// One store of either dialect with the sample rows in place.
class Store {
 public:
  // The destructor is virtual because the class is a polymorphic base: the checks take a Store&
  // and work through its overrides, whichever database stands behind them.
  virtual ~Store() = default;
  virtual Dialect dialect() const = 0;
  virtual void exec(const std::string& sql) = 0;
  // Calls `each` once per row, in result order, before it returns. The overrides check with ASSERT
  // macros, which leave the enclosing function on failure, and that is why this returns void: a
  // failed statement shows up in `read` as missing rows.
  virtual void each_row(const Statement& s, const RowSink& each) = 0;
  // A blob literal of the dialect holding the bytes of `hex`.
  std::string blob(const std::string& hex) const {
    // The same bytes in either spelling: for 0100ff, SQLite gets x'0100ff' and PostgreSQL gets
    // '\x0100ff'::bytea.
    return dialect() == Dialect::Sqlite ? "x'" + hex + "'" : "'\\x" + hex + "'::bytea";
  }

  // T is deduced from the reader passed in, so a call names just the statement and the reader. A
  // row that fails to read stays in the vector as an error, which lets a test check either the
  // record or the failure.
  template <typename T>
  std::vector<Result<T>> read(const Statement& s, Result<T> (*reader)(const RowView&)) {
    std::vector<Result<T>> out;
    each_row(s, [&](const RowView& row) { out.push_back(reader(row)); });
    return out;
  }

  // Puts one row into each table the readers cover, so even an unfiltered select yields the single
  // record that `only` expects. The column lists are written out, so the values do not depend on
  // the order of the table's columns.
  void insert_samples() {
    // The two instants differ by a millisecond and half_open_at is NULL, so a reader that swapped
    // neighbouring columns would not match the expected record.
    exec("INSERT INTO circuit_breakers (task_name, state, failure_count, last_failure_at, opened_at, half_open_at, "
         "threshold, window_ms, cooldown_ms, half_open_max_probes, half_open_success_rate, half_open_probe_count, "
         "half_open_success_count, half_open_failure_count) VALUES "
         "('send', 2, 7, 1700000000001, 1700000000002, NULL, 5, 60000, 300000, 4, 0.75, 3, 2, 1)");
    // testing::full_periodic_entry().
    exec("INSERT INTO periodic_tasks (name, task_name, cron_expr, args, kwargs, queue, enabled, last_run, next_run, "
         "timezone, namespace) VALUES ('nightly', 'report', '0 0 2 * * *', " + blob("0100ff") + ", " + blob("") +
         ", 'default', FALSE, 1699990000000, 1700000000000, 'Europe/Paris', 'tenant')");
    // 9000000000 is above the 32-bit range, so the wall time matches only if it is read as a
    // 64-bit value.
    exec("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, "
         "namespace) VALUES ('m1', 'send', 'j1', 9000000000, 4096, TRUE, 1700000000003, NULL)");
    exec("INSERT INTO task_logs (id, job_id, task_name, level, message, extra, logged_at, namespace) VALUES "
         "('l1', 'j1', 'send', 'warning', 'slow reply', '{\"ms\":900}', 1700000000004, 'blue')");
    // Of each pair one side is set and the other NULL (original result and replay error are set),
    // so mixing up original and replay columns breaks the comparison.
    exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
         "replay_result, original_error, replay_error) VALUES ('r1', 'j1', 'j2', 1700000000005, " + blob("6869") +
         ", NULL, NULL, 'boom')");
    // testing::full_sub_entry().
    exec("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, durable, "
         "owner_worker_id, created_at, priority, max_retries, timeout_ms, mode, cursor) VALUES "
         "('orders', 'billing', 'bill', 'default', TRUE, FALSE, 'w-1', 1700000000000, -2, 4, 90000, 'log', "
         "'1700000000000-3')");
    exec("INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ('orders', 'log', NULL, 1700000000007)");
  }
};

// Reads from the live statement, one step per row, on a migrated database of its own.
class SqliteStore : public Store {
 public:
  Dialect dialect() const override { return Dialect::Sqlite; }
  void exec(const std::string& sql) override { db_.exec(sql); }
  void each_row(const Statement& s, const RowSink& each) override {
    // The text and the binds come from one rendering, so they must be used together: the binds
    // stand in the order of that text's markers.
    const Rendered r = render(s, Dialect::Sqlite);
    auto stmt = db_.conn().prepare(r.sql);
    ASSERT_TRUE(stmt) << stmt.error().message();
    ASSERT_TRUE(bind_sqlite(*stmt, r.binds));
    while (true) {
      auto more = stmt->step();
      ASSERT_TRUE(more) << more.error().message();
      if (!*more) break;
      // The view looks at the statement's current row, so the reader has to run before the next
      // step moves the statement on.
      each(SqliteRowView(*stmt));
    }
  }

 private:
  testing_support::SqliteTestDb db_{testing_support::SqliteTestDb::Schema::Migrated};
};

// Reads from a complete result held in memory, asked for in binary form.
class PgStore : public Store {
 public:
  // Empty unless the test server is configured.
  static std::unique_ptr<PgStore> open() {
    auto db = testing_support::PgTestDb::open();
    if (!db) return nullptr;
    auto applied = db->migrate(list_migrations());
    // A failed migration is reported but does not stop the open; the statements that follow then
    // fail with messages of their own.
    EXPECT_TRUE(applied) << applied.error().message();
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<PgStore>(new PgStore(std::move(db)));
  }

  Dialect dialect() const override { return Dialect::Postgres; }
  void exec(const std::string& sql) override {
    auto r = db_->exec(sql);
    EXPECT_TRUE(r) << r.error().message() << "\n" << sql;
  }
  void each_row(const Statement& s, const RowSink& each) override {
    const Rendered r = render(s, Dialect::Postgres);
    const std::vector<PgParam> params = pg_params(r.binds);
    auto res = db_->conn().exec_params(r.sql, params, /*binary_results=*/true);
    ASSERT_TRUE(res) << res.error().message() << "\n" << r.sql;
    // `res` holds all the rows by now, so a view is a row index into it, and no stepping is
    // needed.
    for (int i = 0; i < res->rows(); ++i) each(PgRowView(*res, i));
  }

 private:
  explicit PgStore(std::unique_ptr<testing_support::PgTestDb> db) : db_(std::move(db)) {}
  std::unique_ptr<testing_support::PgTestDb> db_;
};

// Expects exactly one row, read without error. Since it returns a value it cannot use ASSERT;
// after a failure it hands back a default T, so the caller's comparison still runs and nothing
// reads a missing row or the value of a failed result.
template <typename T>
T only(const std::vector<Result<T>>& rows) {
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty()) return T{};
  EXPECT_TRUE(rows[0]) << rows[0].error().message();
  return rows[0] ? *rows[0] : T{};
}

// Shared by both dialects, so the two row views are held to the same expected records. It needs a
// store without sample rows, because a second insert would break the one-row expectation.
void check_every_reader(Store& store) {
  store.insert_samples();

  const BreakerSettings settings{.window_ms = 60000,
                                 .cooldown_ms = 300000,
                                 .half_open_success_rate = 0.75,
                                 .threshold = 5,
                                 .half_open_max_probes = 4};
  // The settings are a nested struct that comes first here, while their columns sit in the middle
  // of the row, after half_open_at. State is 2 and the failure count 7; the closing 3, 2, 1 are
  // the probe, success and failure counts, all different so that a swap shows.
  const CircuitBreakerState b{settings, "send", 2, 7, 1700000000001, 1700000000002, std::nullopt, 3, 2, 1};
  EXPECT_EQ(only(store.read(circuit_breakers_by_task_select("send"), circuit_breaker_from_row)), b);

  EXPECT_EQ(only(store.read(periodic_tasks_list_select("tenant"), periodic_entry_from_row)),
            testing::full_periodic_entry());

  const MetricEntry m{"m1", "send", "j1", 9000000000, 4096, true, 1700000000003, std::nullopt};
  // A start of 0 and no filters let the sample metric through whatever its task or namespace.
  EXPECT_EQ(only(store.read(task_metrics_recent_select(0, std::nullopt, std::nullopt), metric_entry_from_row)), m);

  const LogEntry l{"l1", "j1", "send", "warning", "slow reply", "{\"ms\":900}", 1700000000004, "blue"};
  EXPECT_EQ(only(store.read(task_logs_by_job_select("j1", std::nullopt), log_entry_from_row)), l);

  const ReplayHistoryEntry r = only(store.read(replay_history_by_original_select("j1"), replay_entry_from_row));
  // The blob 6869 comes back as the two bytes of "hi", while the NULL result and the NULL error
  // come back as empty optionals.
  EXPECT_EQ(r, (ReplayHistoryEntry{"r1", "j1", "j2", 1700000000005, "hi", std::nullopt, std::nullopt, "boom"}));

  EXPECT_EQ(only(store.read(topic_subscriptions_list_select(), sub_entry_from_row)), testing::full_sub_entry());

  const auto t = only(store.read(topics_by_name_select("orders"), topic_entry_from_row));
  // The name comes from the key column and the entry from the others, so the two halves of the
  // pair are checked apart.
  EXPECT_EQ(t.first, "orders");
  EXPECT_EQ(t.second, (TopicEntry{"log", std::nullopt, 1700000000007}));
}

TEST(CatalogRecordsRowsTest, EveryReaderOnSqlite) {
  SqliteStore store;
  check_every_reader(store);
}

TEST(CatalogRecordsRowsTest, EveryReaderOnPostgresInBinaryForm) {
  TARVON_REQUIRE_PG_URL();
  auto store = PgStore::open();
  // ASSERT ends the test here if no store was opened, before the pointer is dereferenced.
  ASSERT_NE(store, nullptr);
  check_every_reader(*store);
}

// Feeds a lock row to the circuit-breaker reader: 4 columns against the 14 it needs. The reader
// has to report the width as a Storage error rather than read past the end of the row.
TEST(CatalogRecordsRowsTest, AShortRowIsAStorageErrorNotACrash) {
  SqliteStore store;
  store.exec("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ('x', 'w', 1, 2)");
  const auto rows = store.read(distributed_locks_by_name_select("x"), circuit_breaker_from_row);
  // The size is checked first because the next line indexes rows[0].
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(testing_support::failed_with(rows[0], CoreError::Kind::Storage, "4 columns, expected 14"));
}

}  // namespace
}  // namespace tarvon::sql
