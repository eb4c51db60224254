// A batch completion on PostgreSQL racing another writer that ends the same
// job (the maintenance of another worker failing it as timed out and
// dead-lettering it) under READ COMMITTED: the completion reads its fence
// without row locks, so the job may leave the live table between that read
// and the archive write. The completion must then not answer Completed for
// a job it did not archive. Needs TARVON_TEST_PG_URL; skips without it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "core/testing/test_support.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

using PgCompletionRaceTest = PgStoreFixture<>;

TEST_F(PgCompletionRaceTest, AJobDeadLetteredUnderABatchCompletionIsNotReportedCompleted) {
  EnqueueRequest request;
  request.task_name = "slow";
  request.queue = "q";
  request.scheduled_at = 1000;
  auto job = store_->enqueue(request);
  ASSERT_TRUE(job) << job.error().message();
  auto claimed = store_->claim_due_jobs({"q"}, 2000, std::nullopt, 1, {}, std::string("w1"));
  ASSERT_TRUE(claimed && claimed->claimed.size() == 1);
  const std::string id = job->id;

  // The other writer holds the archive while the completion reads its fence,
  // so the completion's archive write waits for it.
  auto holder = PgConn::connect(url());
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(holder->exec("BEGIN"));
  ASSERT_TRUE(holder->exec("LOCK TABLE " + table("archived_jobs") + " IN ACCESS EXCLUSIVE MODE"));
  const std::vector<FencedCompletion> batch{
      FencedCompletion{id, "slow", std::string("done"), 1, ResultFence{"w1", 0, claimed->epochs[0]}}};
  auto completing = std::async(std::launch::async, [&] { return store_->complete_jobs_fenced(batch, std::nullopt); });
  ASSERT_TRUE(another_session_waits_on(*holder, [&] {
    return completing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the completion did not wait for the archive";

  // Meanwhile the job is dead-lettered: archived as dead, its live rows gone.
  const std::string q = "'" + id + "'";
  ASSERT_TRUE(holder->exec("INSERT INTO " + table("archived_jobs") +
                           " (id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
                           "completed_at, retry_count, max_retries, error, timeout_ms) SELECT id, queue, task_name, "
                           "payload, 4, priority, created_at, scheduled_at, started_at, 3000, retry_count, "
                           "max_retries, 'job timed out', timeout_ms FROM " +
                           table("jobs") + " WHERE id = " + q));
  ASSERT_TRUE(holder->exec("DELETE FROM " + table("execution_claims") + " WHERE job_id = " + q));
  ASSERT_TRUE(holder->exec("DELETE FROM " + table("jobs") + " WHERE id = " + q));
  ASSERT_TRUE(holder->exec("COMMIT"));

  auto verdicts = completing.get();
  auto stored = store_->get_job(id, std::nullopt);
  ASSERT_TRUE(stored && *stored) << "the job is gone";
  EXPECT_EQ((*stored)->status, JobStatus::Dead);
  // Either the batch fails (and the per-job road gives each result its own
  // verdict) or it answers that the result was not recorded.
  if (verdicts) {
    ASSERT_EQ(verdicts->size(), 1u);
    EXPECT_NE((*verdicts)[0], CompletionVerdict::Completed) << "the result was reported recorded, yet the job is dead";
  }
}

}  // namespace
}  // namespace tarvon
