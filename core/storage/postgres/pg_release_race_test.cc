// The release of a job blocked on its dependencies, racing on PostgreSQL
// under READ COMMITTED: whatever overlaps, the completion of a job's last
// dependency leaves it claimable. Two steps meet at once, over many rounds:
// the completions of a job's two dependencies (each reads the other still
// running unless the two take their turns on the dependent's row), and the
// enqueue of a dependent beside the completion of its one dependency (the
// completion misses the new edge unless the enqueue holds the dependency's
// row until it commits). Needs TARVON_TEST_PG_URL; skips without it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/testing/store_fixture.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

constexpr int kReleaseRounds = 30;

enum class Race { TwoLastDependencies, EnqueueBesideTheCompletion };

using PgReleaseRaceTest = PgStoreFixture<::testing::TestWithParam<Race>, 4>;

EnqueueRequest release_race_request(const std::string& queue, std::vector<std::string> deps = {}) {
  EnqueueRequest r;
  r.task_name = "t";
  r.queue = queue;
  r.scheduled_at = now_unix_ms();
  r.depends_on = std::move(deps);
  return r;
}

TEST_P(PgReleaseRaceTest, TheLastDependencyToCompleteLeavesTheJobClaimable) {
  const Race race = GetParam();
  const int64_t later = now_unix_ms() + 60'000;
  for (int round = 0; round < kReleaseRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string deps_queue = "deps" + std::to_string(round);
    const std::string queue = "q" + std::to_string(round);
    std::vector<std::string> deps;
    for (int i = 0; i < 2; ++i) {
      auto dep = store_->enqueue(release_race_request(deps_queue));
      ASSERT_TRUE(dep) << dep.error().message();
      deps.push_back(dep->id);
    }
    auto running = store_->claim_due_jobs({deps_queue}, later, std::nullopt, 2, {});
    ASSERT_TRUE(running) << running.error().message();
    ASSERT_EQ(running->claimed.size(), 2u);

    std::string dependent;
    if (race == Race::TwoLastDependencies) {
      auto d = store_->enqueue(release_race_request(queue, deps));
      ASSERT_TRUE(d) << d.error().message();
      dependent = d->id;
    }
    std::latch start(2);
    std::string error;
    std::thread other([&] {
      start.arrive_and_wait();
      if (race == Race::TwoLastDependencies) {
        if (auto r = store_->complete_job(deps[1], std::nullopt, std::nullopt); !r) error = r.error().message();
        return;
      }
      auto d = store_->enqueue(release_race_request(queue, {deps[0]}));
      if (!d) error = d.error().message();
      else dependent = d->id;
    });
    start.arrive_and_wait();
    auto first = store_->complete_job(deps[0], std::nullopt, std::nullopt);
    other.join();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(error, "");

    auto claimed = store_->claim_due_jobs({queue}, later, std::nullopt, 2, {});
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->claimed.size(), 1u);
    EXPECT_EQ(claimed->claimed[0].id, dependent);
  }
}

INSTANTIATE_TEST_SUITE_P(Releases, PgReleaseRaceTest,
                         ::testing::Values(Race::TwoLastDependencies, Race::EnqueueBesideTheCompletion),
                         [](const ::testing::TestParamInfo<Race>& info) {
                           return std::string(info.param == Race::TwoLastDependencies ? "TwoLastDependencies"
                                                                                      : "EnqueueBesideTheCompletion");
                         });

using PgReleaseWaitTest = PgStoreFixture<>;

// A release meets a claim that is marking the same dependent blocked, not
// yet committed (a claim's candidate found still waiting: a row written
// without its mark): the release waits for that claim, then reads the row as
// the claim left it, and releases the job, whose last dependency this was.
// A release that looked only for rows already marked would see the row as
// it was before the claim, pass over it at once, and leave the job blocked
// for good.
TEST_F(PgReleaseWaitTest, AReleaseWaitsForAClaimMarkingTheJobBlocked) {
  const int64_t later = now_unix_ms() + 60'000;
  auto dep = store_->enqueue(release_race_request("deps"));
  ASSERT_TRUE(dep) << dep.error().message();
  auto running = store_->claim_due_jobs({"deps"}, later, std::nullopt, 1, {});
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_EQ(running->claimed.size(), 1u);
  auto dependent = store_->enqueue(release_race_request("q", {dep->id}));
  ASSERT_TRUE(dependent) << dependent.error().message();

  auto claim = PgConn::connect(url());
  ASSERT_TRUE(claim) << claim.error().message();
  const std::string row = table("jobs") + " WHERE id = '" + dependent->id + "'";
  ASSERT_TRUE(claim->exec("UPDATE " + table("jobs") + " SET blocked = FALSE WHERE id = '" + dependent->id + "'"));
  ASSERT_TRUE(claim->exec("BEGIN"));
  ASSERT_TRUE(claim->exec("SELECT id FROM " + row + " FOR UPDATE SKIP LOCKED"));
  ASSERT_TRUE(claim->exec("UPDATE " + table("jobs") + " SET blocked = TRUE WHERE id = '" + dependent->id + "'"));

  auto completed = std::async(std::launch::async, [&] { return store_->complete_job(dep->id, std::nullopt, std::nullopt); });
  const bool waited = another_session_waits_on(*claim, [&] {
    return completed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  ASSERT_TRUE(claim->exec("COMMIT"));
  auto done = completed.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(waited) << "the release did not wait for the claim holding the dependent";
  EXPECT_EQ(value(*claim, "SELECT blocked FROM " + row), "f");

  auto claimed = store_->claim_due_jobs({"q"}, later, std::nullopt, 1, {});
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  EXPECT_EQ(claimed->claimed[0].id, dependent->id);
}

}  // namespace
}  // namespace tarvon
