#include "core/storage/sqlstore/claim_fence.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using testing::SqliteTestStore;
using testing::running_job;

Result<std::optional<std::string>> fence(const SqliteTestStore& s, const std::string& id, const std::string& owner,
                                         int32_t attempt, std::optional<int64_t> epoch, bool adopt) {
  return s.sqlite().with_immediate_transaction([&](PooledConn& c) {
    return check_execution_fence(c, id, owner, attempt, epoch, std::nullopt, adopt, 4242);
  });
}

TEST(SqliteClaimFence, AdoptingWritesTheMissingClaimForTheAttempt) {
  SqliteTestStore s;
  Job job = running_job("a", 1, 1);
  job.ns = "n";
  s.put_job(job);
  auto passed = fence(s, "a", "w1", 1, 99, true);
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(*passed, std::optional<std::string>("n"));
  EXPECT_EQ(s.text("SELECT worker_id || '/' || claimed_at || '/' || epoch FROM execution_claims"), "w1/4242/99");
  // From now on the adopted claim fences the others out.
  auto other = fence(s, "a", "w2", 1, 99, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "execution claim lost for job a");
  EXPECT_TRUE(fence(s, "a", "w1", 1, std::nullopt, true));  // no epoch given: the owner decides
}

TEST(SqliteClaimFence, AdoptWithoutEpochLeavesItOut) {
  SqliteTestStore s;
  s.put_job(running_job("a", 1, 0));
  ASSERT_TRUE(fence(s, "a", "w1", 0, std::nullopt, true));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE epoch IS NULL AND worker_id = 'w1'"), 1);
}

TEST(SqliteClaimFence, EpochsAreNeverNegative) {
  for (int i = 0; i < 1000; ++i) EXPECT_GE(draw_epoch(), 0);
}

}  // namespace
}  // namespace tarvon
