// Job reads on SQLite's pool: a pool without a free connection, and reads
// that fail giving their connection back. The read behaviours are in the
// conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <chrono>

#include "core/storage/storage.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

// Covers three different read paths (one job, counts, a filtered list), since each has to report
// the missing connection as a pool error and not as a storage error.
TEST(SqliteReadsPoolTest, NoFreeConnectionIsAPoolError) {
  testing_support::TempDir dir;
  auto opened = testing::open_single_connection_store(dir.file("pool.db"), std::chrono::milliseconds(50));
  ASSERT_TRUE(opened) << opened.error().message();
  const Storage store = sqlite_front(*opened);
  // Holding the only connection until the test ends makes each read below wait out the 50 ms limit
  // and then fail.
  auto held = opened->pool().get();
  ASSERT_TRUE(held);
  auto job = store.get_job("x", std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), CoreError::Kind::Pool);
  auto stats = store.stats(std::nullopt);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), CoreError::Kind::Pool);
  auto listed = store.list_jobs_filtered({}, 5, 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CoreError::Kind::Pool);
}

// Two of the tables are dropped so that all five reads fail, 15 failures in all against a pool of
// one connection.
TEST(SqliteReadsPoolTest, FailedReadsGiveTheirConnectionBack) {
  testing_support::TempDir dir;
  auto opened = testing::open_single_connection_store(dir.file("pool.db"), std::chrono::milliseconds(200));
  ASSERT_TRUE(opened) << opened.error().message();
  const Storage store = sqlite_front(*opened);
  ASSERT_TRUE(testing::exec_sql(*opened, "DROP TABLE job_errors"));
  ASSERT_TRUE(testing::exec_sql(*opened, "DROP TABLE archived_jobs"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(store.get_job_errors("x", std::nullopt));
    EXPECT_FALSE(store.get_job("x", std::nullopt));
    EXPECT_FALSE(store.stats(std::nullopt));
    EXPECT_FALSE(store.list_jobs_filtered({}, 5, 0));
    EXPECT_FALSE(store.list_archived_after(5, std::nullopt, std::nullopt));
  }
  // The loop alone proves little, as its reads would also fail on an exhausted pool. This query
  // needs neither dropped table, so it succeeds only if every earlier read returned the
  // connection.
  auto pending = store.count_pending_by_queue("default");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0);
}

}  // namespace
}  // namespace tarvon
