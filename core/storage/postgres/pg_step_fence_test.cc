// A step commit on PostgreSQL holds the job row from its claim check to its
// commit: a retry of the job that is being written by another connection
// makes the commit wait, and once the retry is in, the commit finds its
// attempt gone and records nothing. Needs TARVON_TEST_PG_URL; skips
// without it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

using PgStepFenceTest = PgStoreFixture<>;

TEST_F(PgStepFenceTest, AStepCommitWaitsForARetryInFlightAndThenFindsItsClaimLost) {
  struct Case {
    const char* what;
    std::function<bool(const PostgresStorage&, const std::string&, const StepFence&)> commit;
  };
  const std::vector<Case> cases{
      {"run",
       [](const PostgresStorage& s, const std::string& id, const StepFence& f) {
         auto r = s.commit_run_step(StepWrite{id, "k0", std::string_view("v"), 0, StepKind::Run}, f, StepLimits{});
         return !r && r.error() == CoreError::claim_lost(id);
       }},
      {"sleep",
       [](const PostgresStorage& s, const std::string& id, const StepFence& f) {
         auto r = s.commit_sleep_step(StepWrite{id, "nap", std::nullopt, 0, StepKind::Sleep}, f, 99999, StepLimits{});
         return !r && r.error() == CoreError::claim_lost(id);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnqueueRequest request;
    request.task_name = "stepped";
    request.queue = c.what;
    request.scheduled_at = 1000;
    auto job = store_->enqueue(request);
    ASSERT_TRUE(job) << job.error().message();
    auto claimed = store_->claim_due_jobs({c.what}, 2000, std::nullopt, 1, {}, std::string("w1"));
    ASSERT_TRUE(claimed && claimed->claimed.size() == 1);
    const StepFence fence{"w1", 0, claimed->epochs[0], std::nullopt};

    // Another connection is retrying the job and has not committed yet.
    auto holder = PgConn::connect(url());
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(holder->exec("BEGIN"));
    ASSERT_TRUE(holder->exec("UPDATE " + table("jobs") +
                             " SET status = 0, retry_count = retry_count + 1, started_at = NULL WHERE id = '" +
                             job->id + "'"));

    auto committed = std::async(std::launch::async, [&] { return c.commit(*store_, job->id, fence); });
    // Either the commit waits for the retry's row, or it has already ended
    // (without the row lock it would, having recorded its step).
    another_session_waits_on(*holder,
                             [&] { return committed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_TRUE(holder->exec("COMMIT"));
    EXPECT_TRUE(committed.get());
    EXPECT_EQ(value(*holder, "SELECT count(*) FROM " + table("job_steps") + " WHERE job_id = '" + job->id + "'"),
              "0");
    EXPECT_EQ(value(*holder, "SELECT status FROM " + table("jobs") + " WHERE id = '" + job->id + "'"), "0");
  }
}

}  // namespace
}  // namespace tarvon
