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

}  // namespace
}  // namespace tarvon
