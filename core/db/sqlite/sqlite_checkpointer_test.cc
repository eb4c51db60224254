#include "core/db/sqlite/sqlite_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/migrations/test_support.h"

namespace tarvon {
namespace {

using testing_support::TempDir;

// The frames now in the log and how many of them are checkpointed, as a
// PASSIVE checkpoint of no pages reports them.
int64_t log_frames(SqliteConn& c) {
  int log = 0;
  int done = 0;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done), SQLITE_OK);
  return log;
}

// A commit that leaves the log past the threshold is checkpointed by the
// checkpointer's thread, not by the committing connection.
TEST(SqliteCheckpointerTest, ALogPastTheThresholdIsCheckpointedOffTheCommittingThread) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  SqliteCheckpointer checkpointer(path);
  auto c = SqliteConn::open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)"));
  checkpointer.install(*c);
  // Small commits below the threshold ask for nothing.
  ASSERT_TRUE(c->exec("INSERT INTO t VALUES (zeroblob(100))"));
  EXPECT_EQ(checkpointer.runs(), 0u);
  // One commit of well over a thousand pages.
  ASSERT_TRUE(c->exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                      "INSERT INTO t SELECT zeroblob(4000) FROM n; COMMIT"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (checkpointer.runs() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(checkpointer.runs(), 1u);
  EXPECT_GE(log_frames(*c), kCheckpointFrames);
}

}  // namespace
}  // namespace tarvon
