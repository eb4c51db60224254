// A whole worker run against a real SQLite store: 1,000 jobs enqueued, the
// scheduler on its worker thread, a fake task runner completing every job it
// receives, and the supervising side settling the outcomes in batches.
// Every job completes exactly once and none is left running or claimed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/scheduler/worker_scheduler.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;

constexpr int kJobs = 1000;

// Takes jobs off the dispatch channel until it closes and reports each as a
// success on the results channel.
class FakeRunner {
 public:
  FakeRunner(std::shared_ptr<DispatchChannel> jobs, std::shared_ptr<ResultsChannel> results)
      : jobs_(std::move(jobs)), results_(std::move(results)), thread_([this] { run(); }) {}
  ~FakeRunner() { thread_.join(); }

  std::map<std::string, int> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void run() {
    while (!jobs_->closed_and_empty()) {
      auto dispatched = jobs_->recv_for(milliseconds(20));
      if (!dispatched) continue;
      const Job& job = dispatched->job;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++received_[job.id];
      }
      if (!results_->send(TaskSuccess{job.id, job.task_name, job.payload, 1000, dispatched->attempt})) return;
    }
  }

  std::shared_ptr<DispatchChannel> jobs_;
  std::shared_ptr<ResultsChannel> results_;
  std::mutex mu_;
  std::map<std::string, int> received_;
  std::thread thread_;
};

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
    FakeRunner runner(scheduler.dispatch_channel(), scheduler.results_channel());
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
