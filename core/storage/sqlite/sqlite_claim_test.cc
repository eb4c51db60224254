// Claiming on SQLite: what only SQLite shows (the claim behaviours every
// store shares are in core/storage/conformance/).
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// Ties on priority and due time go in insertion order (rowid), the order
// the dequeue index carries, whatever the ids.
TEST(SqliteClaim, TiesGoInInsertionOrder) {
  RunStore s;
  s.insert(pending_job("b", "q", 1000, 0));
  s.insert(pending_job("a", "q", 1000, 0));
  s.insert(pending_job("c", "q", 1000, 0));
  EXPECT_EQ(ids_of(claim(s, {"q"}, 10).claimed), (std::vector<std::string>{"b", "a", "c"}));
  s.insert(pending_job("y", "lifo", 1000, 0));
  s.insert(pending_job("x", "lifo", 1000, 0));
  EXPECT_EQ(ids_of(claim(s, {"lifo"}, 10, {"lifo"}).claimed), (std::vector<std::string>{"x", "y"}));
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

TEST(SqliteClaim, AnOwnersClaimTakesTheExecutionClaimsInTheSameTransaction) {
  RunStore s;
  for (const char* id : {"a", "b", "c"}) s.insert(pending_job(id, "q", 100));
  s.exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('b', 'other', 1, 7)");
  auto r = s.store().claim_due_jobs({"q"}, kNow, kNoNs, 10, {}, std::string("me"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(ids_of(r->claimed), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(r->epochs.size(), 3u);
  EXPECT_FALSE(r->epochs[1]);
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(r->epochs[i]);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + r->claimed[i].id +
                      "' AND worker_id = 'me' AND claimed_at = 10000 AND epoch = " + std::to_string(*r->epochs[i])),
              1);
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'b' AND worker_id = 'other'"), 1);

  s.insert(pending_job("d", "q", 100));
  auto one = s.store().claim_due_jobs_singly({"q"}, kNow, kNoNs, {}, std::string("me"));
  ASSERT_TRUE(one && one->claimed && one->epoch);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'd' AND epoch = " +
                    std::to_string(*one->epoch)),
            1);
  // Without an owner no claim is written.
  s.insert(pending_job("e", "q", 100));
  auto plain = s.store().claim_due_jobs({"q"}, kNow, kNoNs, 10, {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->epochs.empty());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'e'"), 0);
}

}  // namespace
}  // namespace tarvon
