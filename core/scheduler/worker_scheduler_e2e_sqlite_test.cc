// A whole worker run against a real SQLite store: 1,000 jobs enqueued, the
// scheduler on its worker thread, a fake task runner completing every job it
// receives, and the supervising side settling the outcomes in batches.
// Every job completes exactly once and none is left running or claimed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/scheduler/worker_scheduler.h"
#include "core/testing/store_fixture.h"
#include "core/testing/succeeding_runner.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;

constexpr int kJobs = 1000;

class WorkerSchedulerE2e : public ::testing::TestWithParam<std::optional<uint64_t>> {};

TEST_P(WorkerSchedulerE2e, EveryJobCompletesExactlyOnce) {
  testing::SqliteTestStore db;
  std::vector<EnqueueRequest> requests;
  for (int i = 0; i < kJobs; ++i) requests.push_back(testing::request("send", std::nullopt, "emails"));
  auto enqueued = db.store().enqueue_batch(requests);
  ASSERT_TRUE(enqueued);
  ASSERT_EQ(enqueued->size(), static_cast<size_t>(kJobs));

  WorkerSchedulerOptions options;
  options.worker_id = "worker-e2e";
  options.queues = {"emails"};
  options.workers = 4;
  options.config.max_in_flight = 8;
  options.config.batch_size = GetParam();
  auto created = WorkerScheduler::create(db.store(), options);
  ASSERT_TRUE(created);
  WorkerScheduler& scheduler = **created;
  ASSERT_TRUE(scheduler.start());
  std::map<std::string, int> completed;
  int errors = 0;
  {
    testing::SucceedingRunner runner(scheduler.dispatch_channel(), scheduler.results_channel());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (completed.size() < static_cast<size_t>(kJobs) && std::chrono::steady_clock::now() < until) {
      ResultBatch batch = scheduler.drain_results(milliseconds(100));
      for (auto& report : batch.reports) {
        if (!report) {
          ++errors;
          continue;
        }
        EXPECT_EQ(report->kind, ResultOutcomeKind::Completed);
        ++completed[report->job_id];
      }
    }
    scheduler.request_shutdown();
    scheduler.join();  // the dispatch channel closes and the runner ends
    for (const auto& [id, n] : runner.received()) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(runner.received().size(), static_cast<size_t>(kJobs));
  }
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(completed.size(), static_cast<size_t>(kJobs));
  for (const Job& job : *enqueued) EXPECT_EQ(completed[job.id], 1) << job.id;
  EXPECT_EQ(db.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(db.count(std::string("SELECT count(*) FROM archived_jobs WHERE ") + "status = 2"), kJobs);
  EXPECT_EQ(db.count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(db.count(std::string("SELECT count(*) FROM task_metrics WHERE ") + "succeeded = 1"), kJobs);
  EXPECT_TRUE(scheduler.state().in_flight().empty());
}

INSTANTIATE_TEST_SUITE_P(ClaimModes, WorkerSchedulerE2e, ::testing::Values(std::nullopt, std::optional<uint64_t>(8)),
                         [](const auto& info) { return info.param ? std::string("Batch") : std::string("Single"); });

}  // namespace
}  // namespace tarvon
