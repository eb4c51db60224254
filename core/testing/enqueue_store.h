// Test helper: a migrated SQLite store in a fresh temporary directory,
// wrapped in the Storage front, with raw SQL access for setting up rows and
// checking what was written. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "core/migrations/test_support.h"
#include "core/storage/enqueue_request.h"
#include "core/base/notify.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/storage.h"
#include "core/storage/wake.h"
#include "core/base/clock.h"

namespace tarvon::testing {

class EnqueueStore {
 public:
  EnqueueStore() : storage_(open(dir_.file("tarvon.db"))) {}

  const Storage& storage() const { return storage_; }
  const SqliteStorage& sqlite() const { return *sqlite_backend(storage_); }
  std::string path() const { return dir_.file("tarvon.db"); }

  void exec(const std::string& sql) const {
    auto r = sqlite().with_connection([&](PooledConn& c) { return c.conn.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // The first column of the first row, or -1 when there is none.
  int64_t query_int(const std::string& sql) const {
    auto r = sqlite().with_connection([&](PooledConn& c) -> Result<int64_t> {
      auto stmt = c.conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      auto row = stmt->step();
      if (!row) return fail(row.error());
      return *row && !stmt->is_null(0) ? stmt->column_int64(0) : -1;
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r.value_or(-2);
  }

  // The first column of the first row; nullopt for none or NULL.
  std::optional<std::string> query_text(const std::string& sql) const {
    auto r = sqlite().with_connection([&](PooledConn& c) -> Result<std::optional<std::string>> {
      auto stmt = c.conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row || stmt->is_null(0)) return std::optional<std::string>();
      return std::optional<std::string>(stmt->column_text(0));
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r.value_or(std::nullopt);
  }

  int64_t count(const std::string& table, const std::string& where = "1=1") const {
    return query_int("SELECT count(*) FROM " + table + " WHERE " + where);
  }

  // A job row of `table` with the given status and namespace.
  void put_job(const std::string& table, const std::string& id, int status,
               const std::optional<std::string>& ns = std::nullopt) const {
    const std::string ns_sql = ns ? "'" + *ns + "'" : "NULL";
    exec("INSERT INTO " + table + " (id, queue, task_name, payload, status, created_at, scheduled_at, namespace) " +
         "VALUES ('" + id + "', 'default', 'task', x'00', " + std::to_string(status) + ", 1, 1, " + ns_sql + ")");
  }

 private:
  static Storage open(const std::string& path) {
    auto s = SqliteStorage::open(path, 8, true);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      std::abort();
    }
    return Storage(std::make_shared<const SqliteStorage>(std::move(*s)));
  }

  testing_support::TempDir dir_;
  Storage storage_;
};

// A request of `task` due now in `queue`.
inline EnqueueRequest request(std::string task = "task", std::optional<std::string> ns = std::nullopt,
                              std::string queue = "default") {
  EnqueueRequest r;
  r.task_name = std::move(task);
  r.payload = "p";
  r.queue = std::move(queue);
  r.scheduled_at = now_unix_ms();
  r.timeout_ms = 30'000;
  r.ns = std::move(ns);
  return r;
}

}  // namespace tarvon::testing
