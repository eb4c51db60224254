// Test helper of the migration runners: two processes migrating one store
// at once. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/testing/child_processes.h"

namespace tarvon::testing_support {

// A migrator's connection of its own to the SQLite file at `path`: it waits
// up to `busy_timeout_ms` for another's lock, and puts the file in WAL mode
// when `wal`.
inline Result<SqliteConn> open_migrator_conn(const std::string& path, int busy_timeout_ms, bool wal) {
  auto conn = SqliteConn::open(path);
  if (!conn) return fail(conn.error());
  if (auto r = conn->set_busy_timeout(busy_timeout_ms); !r) return fail(r.error());
  if (wal) {
    if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return fail(r.error());
  }
  return conn;
}

// What one migrator does in its child process: the names it applied.
using MigrateInChild = std::function<Result<std::vector<std::string>>()>;

// Runs `migrate` in two child processes released at once and adds the
// names both applied to `seen`. A child whose migration fails fails the
// test with the error it reported.
inline void run_two_migrators(const MigrateInChild& migrate, std::multiset<std::string>& seen) {
  const ChildRun run = run_child_processes(2, [&](const ChildProcess& child) {
    if (!child.await_start()) return 3;
    auto r = migrate();
    if (!r) {
      child.report("error: " + r.error().message());
      return 2;
    }
    for (const auto& name : *r) {
      if (!child.report(name)) return 2;
    }
    return 0;
  });
  std::string text;
  for (const std::string& line : run.lines) text += line + "\n";
  for (size_t i = 0; i < run.exits.size(); ++i) {
    ASSERT_EQ(run.exits[i], 0) << "migrator " << i << " failed: " << text;
  }
  for (const std::string& line : run.lines) seen.insert(line);
}

}  // namespace tarvon::testing_support
