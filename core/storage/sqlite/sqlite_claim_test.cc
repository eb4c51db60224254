// Claiming due jobs through the Storage front on a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;

constexpr int64_t kNow = 10000;
const std::optional<std::string> kNoNs;

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

ClaimedJobs claim(const RunStore& s, std::vector<std::string> queues, uint32_t batch,
                  std::unordered_set<std::string> lifo = {}, const std::optional<std::string>& ns = kNoNs) {
  auto r = s.store().claim_due_jobs(queues, kNow, ns, batch, lifo);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(ClaimedJobs{});
}

TEST(SqliteClaim, BatchOfZeroClaimsNothing) {
  RunStore s;
  s.insert(pending_job("a", "q", 100));
  // Another connection holds the write lock: a claim that opened a
  // transaction would wait out the busy timeout and fail.
  auto held = s.sqlite().with_connection([&](PooledConn& c) -> Result<void> {
    if (auto r = c.conn.exec("BEGIN IMMEDIATE"); !r) return r;
    auto r = s.store().claim_due_jobs({"q"}, kNow, kNoNs, 0, {});
    EXPECT_TRUE(r && r->claimed.empty());
    return c.conn.exec("ROLLBACK");
  });
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(s.live("a")->status, JobStatus::Pending);
}

TEST(SqliteClaim, AFailingLaterQueuePutsTheEarlierClaimsBack) {
  RunStore s;
  s.insert(pending_job("a", "A", 100));
  s.insert(pending_job("b", "B", 100));
  s.exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE OF status ON jobs WHEN NEW.queue = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'queue B refuses'); END");
  auto r = s.store().claim_due_jobs({"A", "B"}, kNow, kNoNs, 10, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("queue B refuses"), std::string::npos);
  // Not left running without a dispatcher and without a claim row.
  const auto a = s.live("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, JobStatus::Pending);
  EXPECT_FALSE(a->started_at);
  s.exec("DROP TRIGGER refuse_b");
  EXPECT_EQ(ids_of(claim(s, {"A", "B"}, 10).claimed), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarvon
