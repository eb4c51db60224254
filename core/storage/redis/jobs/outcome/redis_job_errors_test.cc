// What only the Redis form of the error history has: a job's entries are
// one list of documents, indexed in jobs:with_errors by the failed_at of its
// oldest entry; the purge reads only the histories that index holds with
// something older than the cutoff and rewrites each in one step, dropping
// the old entries and those that do not read as an entry, keeping the rest
// byte for byte in their order; a list left empty is gone, and the index
// follows (a newer oldest entry, or no entry).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/records/job_error.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using RedisJobErrorsTest = testing_support::RedisStoreTest;

TEST_F(RedisJobErrorsTest, PurgeRewritesEachListWithoutOldOrUnreadableEntries) {
  RedisConn& c = *conn_;
  const RedisKeys& k = store_->keys();
  auto entry = [](const std::string& job, int32_t attempt, int64_t at) {
    return write_record(JobError{"e-" + job + std::to_string(attempt), job, attempt, "boom", at});
  };
  const std::vector<std::string> mixed = {entry("a", 0, 999), "not an entry", entry("a", 1, 1000),
                                          entry("a", 2, 1001)};
  for (const std::string& e : mixed) ASSERT_TRUE(c.command({"RPUSH", k.job_errors("a"), e}));
  ASSERT_TRUE(c.command({"RPUSH", k.job_errors("b"), entry("b", 0, 10)}));
  ASSERT_TRUE(c.command({"RPUSH", k.job_errors("b"), entry("b", 1, 20)}));
  ASSERT_TRUE(c.command({"RPUSH", k.job_errors("c"), entry("c", 0, 5000)}));
  for (const auto& [job, oldest] : {std::pair{"a", "999"}, {"b", "10"}, {"c", "5000"}}) {
    ASSERT_TRUE(c.command({"ZADD", k.jobs_with_errors(), oldest, job}));
  }

  auto dropped = store_->purge_job_errors(1000);
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(*dropped, 3u);  // a's 999 and b's two; the unreadable entry goes uncounted

  auto a = c.command({"LRANGE", k.job_errors("a"), "0", "-1"});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(a->at(0).text(), mixed[2]);
  EXPECT_EQ(a->at(1).text(), mixed[3]);
  auto b = c.command({"EXISTS", k.job_errors("b")});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->integer(), 0);
  auto kept = c.command({"LLEN", k.job_errors("c")});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->integer(), 1);
  auto index = c.command({"ZRANGE", k.jobs_with_errors(), "0", "-1", "WITHSCORES"});
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 4u);
  EXPECT_EQ(index->at(0).text(), "a");
  EXPECT_EQ(index->at(1).text(), "1000");
  EXPECT_EQ(index->at(2).text(), "c");
  EXPECT_EQ(index->at(3).text(), "5000");
  auto again = store_->purge_job_errors(1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace tarvon
