// Coordination on Redis raced by processes, each with its own store and
// connections on one logical database: a lock is never held twice, a
// bucket never grants more than it holds, a drain request lands between
// heartbeats, a heartbeat that lands keeps its worker from the reaper, and
// schedulers firing one schedule enqueue one job per run.
// Needs TARVON_TEST_REDIS_URL; skips without it, except where servers are
// required.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/periodic_enqueue.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/lock_race.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using testing_support::ChildProcess;
using testing_support::kChildDone;
using testing_support::kChildReportFailed;
using testing_support::kChildStoreError;
using testing_support::kChildTooFewHolds;
using testing_support::race_for_lock;

class RedisCoordProcessTest : public testing_support::RedisDbTest {
 protected:
  // One child process per body, each with its own store, started together.
  // Returns the lines they reported, in pipe order; every child must exit
  // with kChildDone.
  std::vector<std::string> run_children(const std::vector<std::function<int(RedisStorage&, const ChildProcess&)>>& bodies) {
    return in_processes(static_cast<int>(bodies.size()), [&bodies](const ChildProcess& child, RedisStorage& store) {
      return bodies[child.index()](store, child);
    });
  }
};

TEST_F(RedisCoordProcessTest, EightProcessesRacingForOneLockNeverHoldItTogether) {
  testing_support::expect_lock_held_in_turn(
      testing_support::run_store_processes(*db_, testing_support::kLockRacers, race_for_lock<RedisStorage>));
}

TEST_F(RedisCoordProcessTest, FourProcessesTakingTokensAtOneInstantGetExactlyTheBucket) {
  constexpr int kTakers = 4;
  constexpr int kTriesEach = 10;
  const int64_t instant = now_unix_ms();
  std::vector<std::function<int(RedisStorage&, const ChildProcess&)>> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.push_back([instant](RedisStorage& store, const ChildProcess& child) {
      for (int i = 0; i < kTriesEach; ++i) {
        auto r = store.take_tokens_at("shared", 10, 2.5, 1, instant);
        if (!r) return kChildStoreError;
        if (*r && !child.report("T")) return kChildReportFailed;
      }
      return kChildDone;
    });
  }
  EXPECT_EQ(run_children(takers).size(), 10u);
}

TEST_F(RedisCoordProcessTest, ADrainRequestRacingHeartbeatsLands) {
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->take_worker_entry(testing::full_worker_registration("busy", "eu"), std::nullopt));
  constexpr int kBeaters = 3;
  std::vector<std::function<int(RedisStorage&, const ChildProcess&)>> children;
  for (int b = 0; b < kBeaters; ++b) {
    // Beats until one tells it the worker drains.
    children.push_back([](RedisStorage& s, const ChildProcess& child) {
      for (int i = 0; i < 1'000'000; ++i) {
        auto beat = s.worker_heartbeat("busy", std::string("{\"beat\":" + std::to_string(i) + "}"), std::string("eu"));
        if (!beat || !*beat) return kChildStoreError;
        if (**beat) return child.report("D") ? kChildDone : kChildReportFailed;
      }
      return kChildTooFewHolds;
    });
  }
  children.push_back([](RedisStorage& s, const ChildProcess& child) {
    auto drained = s.request_worker_drain("busy", std::string("eu"));
    if (!drained) return kChildStoreError;
    return child.report(*drained ? "R" : "r") ? kChildDone : kChildReportFailed;
  });
  const std::vector<std::string> lines = run_children(children);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "R"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "D"), kBeaters);
  auto listed = store->list_workers(std::string("eu"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "draining");
}

TEST_F(RedisCoordProcessTest, AHeartbeatRacingTheReaperKeepsItsWorker) {
  auto store = open_store();
  ASSERT_TRUE(store);
  constexpr int kRounds = 40;
  int kept = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "w" + std::to_string(round);
    // Judged dead at this stamp: removed unless a heartbeat lands first.
    const int64_t stamp = now_unix_ms() - 60'000;
    ASSERT_TRUE(store->register_worker_at(testing::full_worker_registration(id, std::nullopt), stamp));
    const std::vector<std::string> lines = run_children({
        [id](RedisStorage& s, const ChildProcess& child) {
          auto beat = s.worker_heartbeat(id, std::nullopt, std::nullopt);
          if (!beat) return kChildStoreError;
          return child.report(*beat ? "B" : "b") ? kChildDone : kChildReportFailed;
        },
        [id, stamp](RedisStorage& s, const ChildProcess& child) {
          auto reaped = s.remove_unchanged_workers({{id, stamp}});
          if (!reaped) return kChildStoreError;
          return child.report(reaped->empty() ? "k" : "K") ? kChildDone : kChildReportFailed;
        },
    });
    ASSERT_EQ(lines.size(), 2u);
    const bool beat_landed = std::count(lines.begin(), lines.end(), "B") == 1;
    const bool reaped = std::count(lines.begin(), lines.end(), "K") == 1;
    auto listed = store->list_worker_beats();
    ASSERT_TRUE(listed);
    const bool registered =
        std::count_if(listed->begin(), listed->end(), [&](const WorkerBeat& b) { return b.worker_id == id; }) == 1;
    // A beat that found its worker registered keeps it; a reaped worker's
    // beat finds none and writes nothing.
    EXPECT_EQ(beat_landed, !reaped) << "round " << round;
    EXPECT_EQ(registered, beat_landed) << "round " << round;
    kept += registered ? 1 : 0;
  }
  auto ids = store->list_worker_beats();
  ASSERT_TRUE(ids);
  EXPECT_EQ(static_cast<int>(ids->size()), kept);
}


TEST_F(RedisCoordProcessTest, SchedulersFiringOneScheduleEnqueueOneJobPerRun) {
  auto store = open_store();
  ASSERT_TRUE(store);
  // The runs are fired through the unique enqueue of the job store.
  PeriodicEntry probe;
  probe.name = "probe";
  probe.task_name = "t";
  probe.queue = "default";
  auto can_enqueue = store->enqueue_unique(build_periodic_enqueue(probe, 0, periodic_unique_key(probe, 0)));
  ASSERT_TRUE(can_enqueue) << can_enqueue.error().message();

  constexpr int64_t kEvery = 60'000;
  constexpr int kRuns = 25;
  constexpr int kSchedulers = 2;
  PeriodicRegistration reg =
      testing::periodic_registration("nightly", "reports.build", "0 * * * * *", "reports", kEvery);
  reg.ns = "blue";
  ASSERT_TRUE(store->register_periodic(reg));
  std::vector<std::function<int(RedisStorage&, const ChildProcess&)>> schedulers;
  for (int s = 0; s < kSchedulers; ++s) {
    // Tick r lists what is due at r minutes (plus this scheduler's own
    // skew), fires it and moves it on to the next minute.
    schedulers.push_back([s](RedisStorage& st, const ChildProcess& child) {
      for (int r = 1; r <= kRuns; ++r) {
        const int64_t now = r * kEvery + s;
        auto due = st.list_due_periodic(now, std::string("blue"));
        if (!due) return kChildStoreError;
        for (const PeriodicEntry& e : *due) {
          auto fired = st.enqueue_unique(build_periodic_enqueue(e, now, periodic_unique_key(e, e.next_run)));
          if (!fired) return kChildStoreError;
          if (!st.update_periodic_schedule(e.name, e.next_run, now, (r + 1) * kEvery, e.ns)) return kChildStoreError;
          const std::string line = std::to_string(e.next_run) + " " + fired->job.id + " " +
                                   (fired->already_existed ? "old" : "new");
          if (!child.report(line)) return kChildReportFailed;
        }
      }
      return kChildDone;
    });
  }
  const std::vector<std::string> lines = run_children(schedulers);
  std::map<std::string, std::set<std::string>> jobs_of_run;
  std::map<std::string, int> inserted;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string run, id, how;
    in >> run >> id >> how;
    jobs_of_run[run].insert(id);
    inserted[run] += how == "new" ? 1 : 0;
  }
  // Two schedulers that drift apart skip runs, as a late scheduler does
  // (it fires the oldest due run and moves the schedule past the others),
  // so how many runs fire depends on their pace; each one fired is one job.
  EXPECT_GE(jobs_of_run.size(), 1u);
  EXPECT_LE(jobs_of_run.size(), static_cast<size_t>(kRuns)) << [&] {
    std::string runs;
    for (const auto& [run, ids] : jobs_of_run) runs += run + " ";
    return runs;
  }();
  for (const auto& [run, ids] : jobs_of_run) {
    EXPECT_EQ(ids.size(), 1u) << "run " << run;
    EXPECT_EQ(inserted[run], 1) << "run " << run;
  }
}

}  // namespace
}  // namespace tarvon
