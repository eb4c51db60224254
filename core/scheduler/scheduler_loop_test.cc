#include "core/scheduler/scheduler_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/testing/fake_poll_store.h"
#include "core/testing/joined_threads.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing::FakePollStore;

// A claimed job due now by the real clock the loop runs on.
Job loop_make_job(const std::string& id) {
  Job j = testing::claimed_job(id);
  j.scheduled_at = now_unix_ms();
  return j;
}

TEST(SchedulerLoopTest, ListenerChoice) {
  struct Case {
    const char* name;
    bool install;
    bool disable;
    bool redis;
    bool want_listener;
    bool want_started;
  };
  const Case cases[] = {
      {"sqlite polls by default", false, false, false, false, false},
      {"redis pushes by default", false, false, true, true, true},
      {"redis with push off polls", false, true, true, false, false},
      {"an installed listener is taken", true, false, false, true, false},
      {"switching push off drops the installed listener", true, true, false, false, false},
  };
  for (const auto& tc : cases) {
    SchedulerState state({"emails"}, SchedulerConfig{}, std::nullopt, "w", 0);
    if (tc.install) state.set_wake_listener(std::make_unique<NullWakeSource>());
    if (tc.disable) state.disable_push_dispatch();
    bool started = false;
    auto listener = take_wake_listener(state, tc.redis, [&] {
      started = true;
      return std::make_unique<NullWakeSource>();
    });
    EXPECT_EQ(listener != nullptr, tc.want_listener) << tc.name;
    EXPECT_EQ(started, tc.want_started) << tc.name;
    EXPECT_EQ(state.take_wake_listener(), nullptr) << tc.name;  // the slot is empty afterwards
  }
}

// A polling worker on its own thread dispatches what the store hands it and
// closes its end of the dispatch channel when shut down.
TEST(SchedulerLoopTest, PollingLoopDispatchesAndStopsOnShutdown) {
  SchedulerConfig config;
  config.poll_interval = milliseconds(5);
  SchedulerState state({"emails"}, config, std::nullopt, "worker-a", system_clock().monotonic_ms());
  FakePollStore store;
  ClaimedJobs first;
  first.claimed.push_back(loop_make_job("a"));
  store.claims.push_back(first);
  PollContext ctx{state, store, system_clock(), thread_random(), nullptr, {}};
  auto channel = std::make_shared<DispatchChannel>(4);
  channel->add_sender();
  std::atomic<int> ticks{0};
  testing_support::JoinedThreads loop([&] { state.shutdown_signal()->notify(); });
  loop.start([&] { run_scheduler_loop(ctx, channel, [&] { ++ticks; return false; }, nullptr); });
  auto job = channel->recv_for(milliseconds(60'000));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job.id, "a");
  state.shutdown_signal()->notify();
  loop.join_all();
  EXPECT_TRUE(channel->closed());
  EXPECT_GE(ticks.load(), 1);
}

// A store whose every claim finds one more job until it is told to run dry.
class EndlessBacklog : public FakePollStore {
 public:
  Result<ClaimedJobs> claim_due_jobs_singly(const std::vector<std::string>&, int64_t, const Namespace&,
                                            const ClaimOptions&, const std::string&) override {
    ClaimedJobs c;
    if (dry.load()) return c;
    c.claimed.push_back(loop_make_job("j" + std::to_string(++claimed)));
    c.epochs.push_back(++epoch);
    return c;
  }
  std::atomic<bool> dry{false};
  std::atomic<int64_t> claimed{0};
};

// Rounds that never run out of work still leave room for maintenance: the
// ticks come while the backlog lasts, not once it is gone.
TEST(SchedulerLoopTest, MaintenanceTicksWhileEveryRoundFindsWork) {
  SchedulerConfig config;
  config.poll_interval = milliseconds(5);
  SchedulerState state({"emails"}, config, std::nullopt, "worker-a", system_clock().monotonic_ms());
  EndlessBacklog store;
  PollContext ctx{state, store, system_clock(), thread_random(), nullptr, {}};
  // Room for every job the test can claim, so no round stops for a full channel.
  auto channel = std::make_shared<DispatchChannel>(1'000'000);
  channel->add_sender();
  std::atomic<int> ticks_in_backlog{0};
  auto tick = [&] {
    if (!store.dry.load()) ++ticks_in_backlog;
    return false;
  };
  std::thread loop([&] { run_scheduler_loop(ctx, channel, tick, nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ticks_in_backlog.load() < 3 && store.claimed.load() < 500'000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const int ticks = ticks_in_backlog.load();
  const int64_t claimed = store.claimed.load();
  store.dry = true;  // the loop can wait again, and so see the shutdown
  state.shutdown_signal()->notify();
  loop.join();
  EXPECT_GE(ticks, 3) << claimed << " jobs claimed";
}

TEST(SchedulerLoopTest, PushLoopPollsWhenTheListenerSaysDueNow) {
  SchedulerState state({"emails"}, SchedulerConfig{}, std::nullopt, "worker-a", system_clock().monotonic_ms());
  FakePollStore store;
  auto feed = std::make_shared<ChannelWakeSource::Channel>(8);
  state.set_wake_listener(std::make_unique<ChannelWakeSource>(feed, system_clock()));
  PollContext ctx{state, store, system_clock(), thread_random(), nullptr, {}};
  auto channel = std::make_shared<DispatchChannel>(4);
  channel->add_sender();
  std::thread loop([&] { run_scheduler_loop(ctx, channel, nullptr, nullptr); });
  // Let the first polls pass (nothing due), then announce a job due now.
  std::this_thread::sleep_for(milliseconds(50));
  ClaimedJobs due;
  due.claimed.push_back(loop_make_job("b"));
  store.push_claim(due);
  feed->try_send(std::optional<int64_t>());
  auto job = channel->recv_for(milliseconds(60'000));
  state.shutdown_signal()->notify();
  loop.join();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job.id, "b");
}

}  // namespace
}  // namespace tarvon
