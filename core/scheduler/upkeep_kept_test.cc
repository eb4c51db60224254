// The upkeep thread of a whole worker run on every store, judging from what
// the store keeps: a pass that ends under its caps while the store keeps
// finished jobs past their window plus behind_after puts the purge behind,
// long before behind_after has gone by, until the store keeps none.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/scheduler/maintenance_retention.h"
#include "core/scheduler/worker_scheduler.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

template <typename Pred>
bool kept_wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// The system's clocks, the wall clock moved ahead by what the test sets.
class AheadClock final : public Clock {
 public:
  int64_t now_ms() override { return sat_add(now_unix_ms(), ahead_.load()); }
  int64_t monotonic_ms() override { return monotonic_now_ms(); }
  void set_ahead(std::chrono::milliseconds by) { ahead_.store(by.count()); }

 private:
  std::atomic<int64_t> ahead_{0};
};

// One store of each kind, opened fresh for the test.
struct OpenedStore {
  std::unique_ptr<testing::SqliteTestStore> sqlite;
  std::unique_ptr<testing::PgTestStore> postgres;
  std::unique_ptr<testing_support::RedisTestDb> redis_db;
  std::optional<Storage> front;
};

struct StoreKind {
  std::string name;
  std::function<void(OpenedStore&)> open;
};

void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

const StoreKind kSqlite{"sqlite", [](OpenedStore& o) {
                          o.sqlite = std::make_unique<testing::SqliteTestStore>();
                          o.front = o.sqlite->store().clone();
                        }};
const StoreKind kPostgres{"postgres", [](OpenedStore& o) {
                            TARVON_REQUIRE_PG_URL();
                            o.postgres = std::make_unique<testing::PgTestStore>();
                            ASSERT_TRUE(o.postgres->opened());
                            o.front = o.postgres->store().clone();
                          }};
const StoreKind kRedis{"redis", [](OpenedStore& o) {
                         TARVON_REQUIRE_REDIS_URL();
                         auto db = testing_support::RedisTestDb::claim();
                         ASSERT_TRUE(db) << db.error();
                         o.redis_db = std::move(*db);
                         auto store = RedisStorage::open(o.redis_db->url(), std::string(kRedisKeyPrefix));
                         ASSERT_TRUE(store) << store.error().message();
                         o.front.emplace(std::make_shared<const RedisStorage>(std::move(*store)));
                       }};

class UpkeepKept : public ::testing::TestWithParam<StoreKind> {};

// Every window 60 s and behind_after 10 minutes: by time alone, the purge
// would not be behind within the test. Three jobs finish (cancelled, so
// archived now); the run's first pass waits inside its first purge, its
// cutoffs already taken, while the run's wall clock moves an hour ahead:
// that pass ends under its caps having deleted nothing, and the store keeps
// the jobs far past their window plus behind_after. The next pass is
// behind and purges them; the passes after it are not.
TEST_P(UpkeepKept, AStoreKeepingJobsPastTheBoundPutsThePurgeBehindUntilItKeepsNone) {
  OpenedStore opened;
  ASSERT_NO_FATAL_FAILURE(GetParam().open(opened));
  if (!opened.front) GTEST_SKIP();
  const Storage& store = *opened.front;
  for (int i = 0; i < 3; ++i) {
    auto jobs = store.enqueue(std::vector<EnqueueRequest>{testing::request("old", std::nullopt, "elsewhere")});
    ASSERT_TRUE(jobs && jobs->size() == 1u);
    auto cancelled = store.cancel_job(jobs->front().id, std::nullopt);
    ASSERT_TRUE(cancelled && *cancelled);
  }
  auto hold = std::make_shared<PurgeHold>();
  hold->set(true);
  AheadClock clock;
  WorkerSchedulerOptions o;
  o.worker_id = "upkeep-kept";
  o.queues = {"emails"};
  o.workers = 1;
  MaintenanceSettings m;
  m.cleanup_interval = 1;
  m.result_ttl_ms = 60'000;
  o.maintenance = m;
  o.retention = std::make_shared<StorageRetentionPasses>(store.clone());
  o.upkeep.follow_up_pause = milliseconds(20);
  o.upkeep.behind_after = std::chrono::minutes(10);
  o.upkeep.purge.hold = hold;
  o.clock = &clock;
  auto created = WorkerScheduler::create(store, std::move(o));
  ASSERT_TRUE(created) << created.error().message();
  auto& scheduler = *created;
  ASSERT_TRUE(scheduler->start());
  ASSERT_TRUE(kept_wait_for([&] { return hold->waiters() >= 1; }));
  clock.set_ahead(std::chrono::hours(1));
  hold->set(false);
  auto oldest = [&] {
    auto r = store.oldest_archived_by_window();
    return r ? *r : std::optional<int64_t>(-1);
  };
  EXPECT_TRUE(kept_wait_for([&] { return oldest() == std::nullopt; }));
  const UpkeepPassCounts emptied = *scheduler->upkeep_counts();
  EXPECT_EQ(emptied.behind, 1u);
  // A pass after the store keeps nothing past the bound is not behind.
  const uint64_t passes = emptied.requested + emptied.catch_up + emptied.follow_up;
  EXPECT_TRUE(kept_wait_for([&] {
    const UpkeepPassCounts c = *scheduler->upkeep_counts();
    return c.requested + c.catch_up + c.follow_up >= passes + 2;
  }));
  EXPECT_EQ(scheduler->upkeep_counts()->behind, 1u);
  scheduler->request_shutdown();
  scheduler->join();
}

INSTANTIATE_TEST_SUITE_P(Stores, UpkeepKept, ::testing::Values(kSqlite, kPostgres, kRedis),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvon
