// The upkeep thread inside a whole worker run on a real SQLite store, its
// purges held by a test's hold passed in through the run's options: the
// run claims and settles jobs while a retention pass is under way, its stop
// ends that pass, and the stopped run gives the retention lock up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/scheduler/maintenance_retention.h"
#include "core/scheduler/worker_scheduler.h"
#include "core/testing/store_fixture.h"
#include "core/testing/succeeding_runner.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A run whose every window is one second and whose tick asks for a pass
// every time, its purges held by `hold`.
std::unique_ptr<WorkerScheduler> held_run(const testing::SqliteTestStore& db, std::shared_ptr<PurgeHold> hold) {
  WorkerSchedulerOptions o;
  o.worker_id = "upkeep-run";
  o.queues = {"emails"};
  o.workers = 4;
  MaintenanceSettings m;
  m.cleanup_interval = 1;
  m.result_ttl_ms = 1000;
  o.maintenance = m;
  o.retention = std::make_shared<StorageRetentionPasses>(db.store().clone());
  o.upkeep.follow_up_pause = milliseconds(20);
  o.upkeep.purge.hold = std::move(hold);
  auto created = WorkerScheduler::create(db.store(), std::move(o));
  EXPECT_TRUE(created);
  return created ? std::move(*created) : nullptr;
}

TEST(UpkeepRun, JobsRunWhileARetentionPassIsUnderWay) {
  testing::SqliteTestStore db;
  auto hold = std::make_shared<PurgeHold>();
  hold->set(true);
  auto scheduler = held_run(db, hold);
  ASSERT_TRUE(scheduler);
  ASSERT_TRUE(scheduler->start());
  {
    testing::SucceedingRunner runner(scheduler->dispatch_channel(), scheduler->results_channel());
    // The run's first pass waits inside its first purge.
    ASSERT_TRUE(wait_for([&] { return hold->waiters() >= 1; }));
    std::vector<EnqueueRequest> requests;
    for (int i = 0; i < 50; ++i) requests.push_back(testing::request("send", std::nullopt, "emails"));
    ASSERT_TRUE(db.store().enqueue_batch(requests));
    size_t completed = 0;
    EXPECT_TRUE(wait_for([&] {
      for (const auto& report : scheduler->drain_results(milliseconds(20)).reports) completed += report ? 1 : 0;
      return completed == 50;
    })) << completed << " of 50 jobs settled during the pass";
    EXPECT_GE(hold->waiters(), 1);
    // Let go, the pass and the next ones purge the jobs once their window
    // has passed.
    hold->set(false);
    EXPECT_TRUE(wait_for([&] { return db.count("SELECT count(*) FROM archived_jobs") == 0; }));
    scheduler->request_shutdown();
    scheduler->join();
  }
}

TEST(UpkeepRun, AStopEndsARetentionPassUnderWayAndGivesTheLockUp) {
  testing::SqliteTestStore db;
  auto hold = std::make_shared<PurgeHold>();
  hold->set(true);
  auto scheduler = held_run(db, hold);
  ASSERT_TRUE(scheduler);
  ASSERT_TRUE(scheduler->start());
  {
    testing::SucceedingRunner runner(scheduler->dispatch_channel(), scheduler->results_channel());
    ASSERT_TRUE(wait_for([&] { return hold->waiters() >= 1; }));
    auto lock = db.store().get_lock_info(kRetentionLockName);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ((*lock)->owner_id, "upkeep-run");
    // The hold stays: the stop itself must end the pass.
    scheduler->request_shutdown();
    scheduler->join();
  }
  EXPECT_EQ(hold->waiters(), 0);
  auto lock = db.store().get_lock_info(kRetentionLockName);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(*lock);
}

}  // namespace
}  // namespace tarvon
