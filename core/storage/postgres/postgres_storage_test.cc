// The PostgreSQL store's own frame: opening, the schema check, migrations,
// the pool across dropped connections and the password kept out of errors.
// Store operations are asserted in the conformance suite. Needs
// TARVON_TEST_PG_URL; skips without it, except where servers are required.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/statement.h"
#include "core/testing/call_counter.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"
#include "core/storage/open_store.h"
#include "core/base/clock.h"
#include "core/storage/postgres/pg_wake_ticker.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing_support::pg_test_url;
using testing_support::unique_schema_name;

class PostgresStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVON_REQUIRE_PG_URL();
    schema_ = unique_schema_name("pgstore");
  }
  void TearDown() override {
    if (schema_.empty() || pg_test_url().empty()) return;
    auto conn = PgConn::connect(pg_test_url());
    if (conn) (void)conn->exec("DROP SCHEMA IF EXISTS " + quote_pg_identifier(schema_) + " CASCADE");
  }
  // The first cell of `sql` run on a fresh connection, as text.
  std::string value(const std::string& sql) {
    auto conn = PgConn::connect(pg_test_url());
    EXPECT_TRUE(conn) << conn.error().message();
    auto r = conn->exec(sql);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->rows() == 0 || r->is_null(0, 0)) return "";
    return r->text_at(0, 0);
  }
  // A pool of at most `max_size` connections on the test's schema.
  PgPoolOptions pool_options(uint32_t max_size) const {
    PgPoolOptions options;
    options.url = pg_test_url();
    options.schema = schema_;
    options.max_size = max_size;
    return options;
  }

  // A migrated store of two connections with one job due at `now` - 10 in
  // each of the queues "a" and "b", their ids in that order in `ids`.
  std::optional<PostgresStorage> store_with_a_due_job_per_queue(int64_t now, std::vector<std::string>& ids) {
    auto store = PostgresStorage::open(pg_test_url(), 2, schema_, true);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return std::nullopt;
    for (const char* queue : {"a", "b"}) {
      EnqueueRequest req = testing::request("task", std::nullopt, queue);
      req.scheduled_at = now - 10;
      auto job = store->enqueue(req);
      EXPECT_TRUE(job) << job.error().message();
      if (!job) return std::nullopt;
      ids.push_back(job->id);
    }
    return std::move(*store);
  }
  // The trigger "refuse" on the jobs table: `checks` (plpgsql statements over
  // OLD and NEW) run before each row update.
  void refuse_updates(const std::string& checks) {
    const std::string s = quote_pg_identifier(schema_);
    value("CREATE FUNCTION " + s + ".refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + checks +
          " RETURN NEW; END $$");
    value("CREATE TRIGGER refuse BEFORE UPDATE ON " + s + ".jobs FOR EACH ROW EXECUTE FUNCTION " + s + ".refuse()");
  }

  std::string schema_;
};

TEST_F(PostgresStorageTest, MigratesAFreshSchemaOnceAndTunesItsTables) {
  auto store = PostgresStorage::open(pg_test_url(), 2, schema_, false);
  ASSERT_TRUE(store) << store.error().message();
  auto before = store->is_migrated();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(*before) << "the schema does not exist yet";

  auto first = store->migrate();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->applied.size(), list_migrations().size());
  EXPECT_EQ(first->applied.size(), 40u);
  EXPECT_TRUE(*store->is_migrated());
  auto second = store->migrate();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->applied.empty());

  const std::string reloptions = "SELECT array_to_string(c.reloptions, ',') FROM pg_class c JOIN pg_namespace n ON "
                                 "n.oid = c.relnamespace WHERE n.nspname = '" + schema_ + "' AND c.relname = ";
  EXPECT_EQ(value(reloptions + "'jobs'"),
            "fillfactor=85,autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_threshold=1000,"
            "autovacuum_analyze_scale_factor=0.02");
  EXPECT_EQ(value(reloptions + "'workers'"), "fillfactor=70");
}

TEST_F(PostgresStorageTest, SchemaNamesAreCheckedBeforeAnyConnection) {
  struct Case {
    std::string schema;
    std::string error;
  };
  const std::vector<Case> cases{
      {"", "Schema name cannot be empty"},
      {"tenant-01", "Invalid schema name 'tenant-01': only alphanumeric characters and underscores are allowed"},
      {"a b", "Invalid schema name 'a b': only alphanumeric characters and underscores are allowed"},
      {"caf\xc3\xa9", "Invalid schema name 'caf\xc3\xa9': only alphanumeric characters and underscores are allowed"},
  };
  for (const Case& c : cases) {
    // An unreachable URL: the name is refused before it is tried.
    auto store = PostgresStorage::open("postgresql://nobody@127.0.0.1:1/none", 1, c.schema, true);
    ASSERT_TRUE(testing_support::failed_with(store, CoreError::Kind::Config, c.error)) << c.schema;
  }
}

TEST_F(PostgresStorageTest, AReservedWordIsAUsableSchema) {
  schema_ = "select";
  auto store = PostgresStorage::open(pg_test_url(), 1, schema_, true);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(*store->is_migrated());
}

TEST_F(PostgresStorageTest, ThePasswordNeverShowsInAnOpenFailure) {
  // Nothing listens on port 1; the URL carries a password all the same.
  const std::vector<std::string> urls{"postgresql://tarvon:s3cret-pw@127.0.0.1:1/db",
                                      "host=127.0.0.1 port=1 user=tarvon password=s3cret-pw"};
  for (const std::string& url : urls) {
    auto store = open_postgres_store(url, 1, schema_, true);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), CoreError::Kind::Pool);
    EXPECT_EQ(store.error().message().find("s3cret-pw"), std::string::npos) << store.error().message();
    EXPECT_EQ(store.error().message(),
              "connection pool error: cannot connect to PostgreSQL: connection refused by 127.0.0.1 port 1: is the "
              "server running there?");
  }
}

TEST_F(PostgresStorageTest, APoolOfNoConnectionsIsRefused) {
  auto store = PostgresStorage::open(pg_test_url(), 0, schema_, false);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("max_size must be positive"), std::string::npos);
}

TEST_F(PostgresStorageTest, ADroppedConnectionIsReplacedForTheNextOperation) {
  auto store = PostgresStorage::open(pg_test_url(), 1, schema_, true);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->set_setting("k", "v1"));
  // The pool's one connection goes, as in a server restart: the call waits
  // until the server process has ended.
  auto pid = store->with_connection([](SqlSession& c) -> Result<int64_t> {
    int64_t out = 0;
    auto r = c.query(SqlQuery{"SELECT pg_backend_pid()::bigint"}, [&out](const db::RowView& row) -> Result<void> {
      out = *row.int64_at(0);
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return out;
  });
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(value("SELECT pg_terminate_backend(" + std::to_string(*pid) + ", 10000)"), "t");
  for (int i = 0; i < 3; ++i) {
    auto got = store->get_setting("k");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("v1"));
  }
  EXPECT_EQ(store->pool().open_count(), 1u);
}

TEST_F(PostgresStorageTest, AnOperationOnAConnectionThatDiesFailsAndTheNextReconnects) {
  auto store = PostgresStorage::open(pg_test_url(), 1, schema_, true);
  ASSERT_TRUE(store) << store.error().message();
  // The server ends the session under the operation, between two of its statements.
  auto hit = store->with_write_transaction(WriteLock::Immediate, [](SqlSession& c) -> Result<void> {
    const std::vector<db::Bind> binds{db::Bind::text("half"), db::Bind::text("x"), db::Bind::int64(1)};
    if (auto r = c.exec(SqlQuery{"INSERT INTO dashboard_settings (key, value, updated_at) VALUES ($1, $2, $3)",
                                 binds});
        !r) {
      return fail(std::move(r.error()));
    }
    auto killed = c.exec_script("SELECT pg_terminate_backend(pg_backend_pid())");
    if (!killed) return fail(std::move(killed.error()));
    return fail(CoreError::other("the session outlived its own termination"));
  });
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().kind(), CoreError::Kind::Storage) << hit.error().message();
  auto after = store->get_setting("half");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(after->has_value()) << "the half-done transaction left its row";
  EXPECT_EQ(store->pool().open_count(), 1u);
}

// A claim's transaction plans without sequential scans and sorts, a plain
// write's without sequential scans; neither setting outlives its
// transaction on the session the pool hands out next (one connection, so
// the same session every time).
TEST_F(PostgresStorageTest, AClaimsPlanSettingsHoldForItsTransactionOnly) {
  auto store = PostgresStorage::open(pg_test_url(), 1, schema_, true);
  ASSERT_TRUE(store) << store.error().message();
  auto settings = [](SqlSession& c) -> Result<std::string> {
    std::string out;
    auto r = c.query(SqlQuery{"SELECT current_setting('enable_seqscan') || ' ' || current_setting('enable_sort')"},
                     [&](const db::RowView& row) -> Result<void> {
                       auto text = row.text_at(0);
                       if (!text) return fail(std::move(text.error()));
                       out = *text;
                       return {};
                     });
    if (!r) return fail(std::move(r.error()));
    return out;
  };
  const struct {
    WriteLock lock;
    const char* inside;
  } cases[] = {{WriteLock::Claim, "off off"}, {WriteLock::Immediate, "off on"}, {WriteLock::Claim, "off off"}};
  for (const auto& c : cases) {
    auto inside = store->with_write_transaction(c.lock, settings);
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(*inside, c.inside);
    auto after = store->with_connection(settings);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, "on on") << "a setting outlived its transaction";
  }
}

TEST_F(PostgresStorageTest, NoFreeConnectionWithinTheTimeoutIsAPoolError) {
  PgPoolOptions options = pool_options(1);
  options.connection_timeout = std::chrono::milliseconds(50);
  auto pool = PgPool::open(options);
  ASSERT_TRUE(pool) << pool.error().message();
  auto held = (*pool)->get();
  ASSERT_TRUE(held) << held.error().message();
  auto second = (*pool)->get();
  ASSERT_TRUE(testing_support::failed_with(second, CoreError::Kind::Pool, "timed out waiting for connection"));
}

TEST_F(PostgresStorageTest, IdleAndOldConnectionsAreClosedAboveTheMinimum) {
  PgPoolOptions options = pool_options(2);
  options.idle_timeout = std::chrono::milliseconds(0);
  auto pool = PgPool::open(options);
  ASSERT_TRUE(pool) << pool.error().message();
  {
    auto a = (*pool)->get();
    auto b = (*pool)->get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*pool)->open_count(), 2u);
  }
  // Both sat idle past the time-out: one is closed, the minimum of one stays.
  auto again = (*pool)->get();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*pool)->open_count(), 1u);

  options.idle_timeout = std::chrono::minutes(5);
  options.max_lifetime = std::chrono::milliseconds(0);
  auto aging = PgPool::open(options);
  ASSERT_TRUE(aging) << aging.error().message();
  // Past its lifetime when it comes back: closed, and the next check-out connects anew.
  EXPECT_EQ((*aging)->open_count(), 0u);
  auto fresh = (*aging)->get();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ((*aging)->open_count(), 1u);
}

TEST_F(PostgresStorageTest, TwoStoresMigrateOneFreshSchemaAtOnce) {
  std::vector<Result<PostgresStorage>> opened(2, fail(CoreError::other("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { opened[i] = PostgresStorage::open(pg_test_url(), 1, schema_, true); });
  }
  for (auto& t : threads) t.join();
  for (auto& o : opened) ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(value("SELECT COUNT(*) FROM \"" + schema_ + "\".schema_migrations"), "40");
}

TEST_F(PostgresStorageTest, ASearchPathPerStoreKeepsTwoSchemasApart) {
  const std::string other = unique_schema_name("pgstore_b");
  auto a = PostgresStorage::open(pg_test_url(), 1, schema_, true);
  auto b = PostgresStorage::open(pg_test_url(), 1, other, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set_setting("who", "a"));
  auto seen = b->get_setting("who");
  (void)value("DROP SCHEMA IF EXISTS \"" + other + "\" CASCADE");
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_FALSE(seen->has_value());
}

TEST_F(PostgresStorageTest, TheChangeWatchTicksForOtherProcessesCommits) {
  auto store = PostgresStorage::open(pg_test_url(), 1, schema_, false);
  ASSERT_TRUE(store) << store.error().message();
  testing_support::CallCounter ticks;
  auto watch = store->watch_changes(ticks.callback());
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(ticks.wait_for(2, std::chrono::seconds(30)));
}

// Ticks an hour apart: only a wake notice can call back within the test.
TEST_F(PostgresStorageTest, AnEnqueueDueNowWakesTheWatchOfItsSchemaAtOnce) {
  auto store = PostgresStorage::open(pg_test_url(), 1, schema_, true);
  ASSERT_TRUE(store) << store.error().message();
  testing_support::CallCounter wakes;
  auto watch = PgWakeTicker::start(wakes.callback(), std::chrono::hours(1), PgWakeListen{pg_test_url(), schema_});
  ASSERT_NE(watch, nullptr);
  // The listener is up once a notice sent now is heard: keep enqueueing
  // until the first wake, each enqueue a job due now.
  EnqueueRequest due = testing::request();
  bool woken = false;
  for (int i = 0; i < 100 && !woken; ++i) {
    due.scheduled_at = now_unix_ms();
    auto job = store->enqueue(due);
    ASSERT_TRUE(job) << job.error().message();
    woken = wakes.wait_for(1, std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(woken);
}

// A claim over several queues that fails in a later queue must not strand the
// jobs its earlier queues committed as running: they go back to pending,
// without execution claims, for the next claim to take.
TEST_F(PostgresStorageTest, AFailedQueueHandsBackTheJobsClaimedInEarlierQueues) {
  const int64_t now = now_unix_ms();
  std::vector<std::string> ids;
  auto store = store_with_a_due_job_per_queue(now, ids);
  ASSERT_TRUE(store);
  const std::string s = quote_pg_identifier(schema_);
  refuse_updates("IF NEW.queue = 'b' AND NEW.status = 1 THEN RAISE EXCEPTION 'queue b refused'; END IF;");
  auto failed = store->claim_due_jobs({"a", "b"}, now, std::nullopt, 10, {}, std::string("w1"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("queue b refused"), std::string::npos) << failed.error().message();
  const std::string a = "'" + ids[0] + "'";
  EXPECT_EQ(value("SELECT status || '/' || COALESCE(started_at::text, '-') FROM " + s + ".jobs WHERE id = " + a),
            "0/-");
  EXPECT_EQ(value("SELECT COUNT(*) FROM " + s + ".execution_claims"), "0");
  value("DROP TRIGGER refuse ON " + s + ".jobs");
  auto again = store->claim_due_jobs({"a", "b"}, now, std::nullopt, 10, {}, std::string("w1"));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->claimed.size(), 2u);
  EXPECT_EQ(again->claimed[0].id, ids[0]);
  EXPECT_EQ(again->claimed[1].id, ids[1]);
  EXPECT_EQ(value("SELECT COUNT(*) FROM " + s + ".execution_claims"), "2");
}

// When the hand-back fails too (as when the server goes away between the
// queues), the jobs the earlier queues committed are handed to the caller
// after all: returned, they are dispatched; kept back behind the error, they
// would stay running under a claim whose owner is alive and never runs them.
TEST_F(PostgresStorageTest, JobsThatCannotBeHandedBackAreReturnedToTheCaller) {
  const int64_t now = now_unix_ms();
  std::vector<std::string> ids;
  auto store = store_with_a_due_job_per_queue(now, ids);
  ASSERT_TRUE(store);
  const std::string s = quote_pg_identifier(schema_);
  // Queue b cannot be claimed, and no running job of queue a can be made
  // pending again.
  refuse_updates("IF NEW.queue = 'b' AND NEW.status = 1 THEN RAISE EXCEPTION 'queue b refused'; END IF; "
                 "IF NEW.queue = 'a' AND OLD.status = 1 AND NEW.status = 0 THEN RAISE EXCEPTION 'hand-back refused'; "
                 "END IF;");
  auto got = store->claim_due_jobs({"a", "b"}, now, std::nullopt, 10, {}, std::string("w1"));
  const std::string a = "'" + ids[0] + "'";
  ASSERT_EQ(value("SELECT status FROM " + s + ".jobs WHERE id = " + a), "1") << "the hand-back was not refused";
  ASSERT_TRUE(got) << "job " << ids[0] << " stays running, yet the caller got only: " << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u);
  EXPECT_EQ(got->claimed[0].id, ids[0]);
  ASSERT_EQ(got->epochs.size(), 1u);
  ASSERT_TRUE(got->epochs[0].has_value());
  EXPECT_EQ(value("SELECT worker_id || '/' || epoch FROM " + s + ".execution_claims WHERE job_id = " + a),
            "w1/" + std::to_string(*got->epochs[0]));
}

}  // namespace
}  // namespace tarvon
