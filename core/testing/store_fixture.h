// The one way a test opens a store: a fresh, migrated store of its own, as
// the storage conformance suite's harnesses give it
// (core/storage/conformance/store_harness.h). A test that needs a store of
// any kind takes a HarnessFactory; a test of one SQL store takes its
// harness here, with the backend under the front and, for SQLite, raw SQL
// for what only a test sets up (triggers, rows no operation writes).
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/testing/test_support.h"
#include "core/storage/conformance/sql_harness.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/notify.h"
#include "core/storage/storage.h"
#include "core/storage/wake.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/pg_test_database.h"

namespace tarvon::testing {

// A fresh migrated SQLite file in a temporary directory of its own.
class SqliteTestStore final : public conformance::SqlHarness {
 public:
  // `pool_size` 1 makes every operation use the same connection, so a
  // per-connection limit set by a test applies to all of them.
  explicit SqliteTestStore(uint32_t pool_size = 8);

  const Storage& store() const override { return require_front(front_); }
  const SqlStore& sql() const override { return *backend_; }
  const SqliteStorage& sqlite() const { return *backend_; }
  // The database file.
  std::string path() const { return dir_.file("store.db"); }

  std::optional<Storage> open_another() const override;
  void put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                     int64_t result_len) override;

  // A write step the file fails is failed by SQLite itself: the commit's
  // write to the write-ahead log gets SQLITE_IOERR_WRITE
  // (core/db/sqlite/failing_vfs.h). The other faults are the fault
  // plan's.
  void fail_write_step(int n, conformance::StepFault fault) override;
  size_t unfired_faults() const override;

  using SqlHarness::exec;
  // Runs SQL text, one statement or several, without binds.
  void exec(const std::string& sql) const;
  // The first column of the first row as an integer (-1 without a row).
  int64_t count(const std::string& sql) const;
  // The first column of the first row as text (none for NULL or no row).
  std::optional<std::string> text(const std::string& sql) const;
  // Lowers the bind limit of one pooled connection to SQLite's oldest
  // default (999), so a statement that does not chunk its id list fails.
  void limit_binds_to_999() const;

 private:
  void create_audit_refusal() override;

  testing_support::TempDir dir_;
  std::shared_ptr<const SqliteStorage> backend_;
  std::optional<Storage> front_;
};

// A database of its own on the PostgreSQL test server
// (TARVON_TEST_PG_URL), copied from the migrated template and dropped with
// the store. Without the server it records a skip (a failure where servers
// are required) and holds no store: check `opened()`.
class PgTestStore final : public conformance::SqlHarness {
 public:
  explicit PgTestStore(uint32_t pool_size = 4);
  ~PgTestStore() override;

  bool opened() const { return backend_ != nullptr; }
  // Closes the store's connections and keeps its database.
  void close() {
    front_.reset();
    backend_.reset();
  }
  const Storage& store() const override { return require_front(front_); }
  const SqlStore& sql() const override { return *backend_; }
  const PostgresStorage& postgres() const { return *backend_; }
  // The URL of the database and the migrated schema in it, for more
  // connections and stores on it.
  const std::string& url() const { return db_->url(); }
  std::string schema() const { return db_->schema(); }

  std::optional<Storage> open_another() const override;
  void put_step_rows(const std::string& job_id, int32_t from, int32_t count, const std::string& kind,
                     int64_t result_len) override;

 private:
  void create_audit_refusal() override;

  std::optional<testing_support::PgTestDatabase> db_;
  std::shared_ptr<const PostgresStorage> backend_;
  std::optional<Storage> front_;
};

// The factories the conformance suite instantiates its families with.
conformance::HarnessFactory sqlite_store_factory();
conformance::HarnessFactory postgres_store_factory();

// The frame of a PostgreSQL store's own tests: the store a PgTestStore
// opens with `kPoolSize` connections, with the names those tests reach it
// by. A derived SetUp calls this one first and returns when it skipped or
// failed (IsSkipped(), HasFatalFailure()).
template <typename Base = ::testing::Test, uint32_t kPoolSize = 2>
class PgStoreFixture : public Base {
 protected:
  void SetUp() override {
    TARVON_REQUIRE_PG_URL();
    ASSERT_NO_FATAL_FAILURE(open_store(kPoolSize));
  }
  void open_store(uint32_t pool_size) {
    pg_ = std::make_unique<PgTestStore>(pool_size);
    ASSERT_TRUE(pg_->opened());
    schema_ = pg_->schema();
    store_ = &pg_->postgres();
  }
  // Closes the store's connections; the database stays for the test.
  void close_store() {
    store_ = nullptr;
    pg_->close();
  }
  void TearDown() override {
    store_ = nullptr;
    pg_.reset();
  }
  const std::string& url() const { return pg_->url(); }
  // `name` qualified with the test's schema, for SQL written by hand.
  std::string table(const std::string& name) const { return quote_pg_identifier(schema_) + "." + name; }
  // The first cell of `sql` on `conn`, as text ("" for none).
  static std::string value(PgConn& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->rows() == 0 || r->is_null(0, 0)) return "";
    return r->text_at(0, 0);
  }
  // True once another session waits for a lock `holder` holds, checked
  // every 5 ms for up to 30 s; false when `stop` says the wait is over
  // first (the other session ended without waiting) or the time is up.
  static bool another_session_waits_on(PgConn& holder, const std::function<bool()>& stop = nullptr) {
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE pg_backend_pid() = ANY(pg_blocking_pids(pid))";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (value(holder, waiting) != "1") {
      if ((stop && stop()) || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<PgTestStore> pg_;
  std::string schema_;
  const PostgresStorage* store_ = nullptr;
};

}  // namespace tarvon::testing
