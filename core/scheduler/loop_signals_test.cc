#include "core/scheduler/loop_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvon {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kSignalsWall = 1'700'000'000'000;

struct SignalsRig {
  std::shared_ptr<Notify> shutdown = std::make_shared<Notify>();
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
};

TEST(LoopSignalsTest, TimesOutAtTheDeadline) {
  SignalsRig rig;
  NotifyLoopSignals signals(rig.shutdown, rig.wake, nullptr, system_clock());
  const int64_t start = system_clock().monotonic_ms();
  EXPECT_EQ(signals.wait(start + 45, false, nullptr), LoopEvent::Timeout);
  EXPECT_GE(system_clock().monotonic_ms() - start, 45);
  EXPECT_EQ(signals.wait(start - 10, false, nullptr), LoopEvent::Timeout);  // past deadline: at once
}

TEST(LoopSignalsTest, StoredNotificationsEndTheNextWait) {
  SignalsRig rig;
  NotifyLoopSignals signals(rig.shutdown, rig.wake, nullptr, system_clock());
  const int64_t far = system_clock().monotonic_ms() + 60'000;
  rig.shutdown->notify();
  EXPECT_EQ(signals.wait(far, false, nullptr), LoopEvent::Shutdown);
  rig.wake->notify();
  EXPECT_EQ(signals.wait(far, false, nullptr), LoopEvent::Wake);
}

// The wait sleeps until its deadline unless something pokes it: a signal
// raised by another thread ends a wait of a minute at once, listening or
// not (well within the 5 s allowed to a loaded machine).
TEST(LoopSignalsTest, ASignalFromAnotherThreadEndsALongWait) {
  struct Case {
    bool shutdown;
    bool listen;
    LoopEvent expected;
  };
  for (const Case c : {Case{true, true, LoopEvent::Shutdown}, Case{true, false, LoopEvent::Shutdown},
                       Case{false, true, LoopEvent::Wake}, Case{false, false, LoopEvent::Wake}}) {
    SCOPED_TRACE(::testing::Message() << "shutdown " << c.shutdown << ", listen " << c.listen);
    SignalsRig rig;
    NotifyLoopSignals signals(rig.shutdown, rig.wake, std::make_unique<NullWakeSource>(), system_clock());
    std::thread t([&] {
      std::this_thread::sleep_for(milliseconds(30));
      (c.shutdown ? rig.shutdown : rig.wake)->notify();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(signals.wait(system_clock().monotonic_ms() + 60'000, c.listen, nullptr), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5'000));
    t.join();
  }
}

TEST(LoopSignalsTest, ChannelListenerCollectsEveryQueuedItem) {
  SignalsRig rig;
  ManualClock clock(kSignalsWall, 0);
  auto channel = std::make_shared<ChannelWakeSource::Channel>(8);
  NotifyLoopSignals signals(rig.shutdown, rig.wake, std::make_unique<ChannelWakeSource>(channel, clock), clock);
  channel->try_send(std::optional<int64_t>(kSignalsWall + 300));
  channel->try_send(std::optional<int64_t>(kSignalsWall + 900));
  WakeDelivery d;
  EXPECT_EQ(signals.wait(10, true, &d), LoopEvent::Listener);
  EXPECT_EQ(d, (WakeDelivery{{kSignalsWall + 300, kSignalsWall + 900}, false}));
  // Without `listen` (polling mode) the listener is not looked at.
  channel->try_send(std::optional<int64_t>());
  EXPECT_EQ(signals.wait(0, false, &d), LoopEvent::Timeout);
  EXPECT_EQ(signals.wait(0, true, &d), LoopEvent::Listener);
  EXPECT_TRUE(d.due_now);
  // A closed channel never delivers again.
  channel->close();
  EXPECT_EQ(signals.wait(0, true, &d), LoopEvent::Timeout);
}

// A source that pokes its watcher lets the loop sleep until something
// arrives; one that cannot is looked at every millisecond. A channel pokes
// when its feeder signals what it sent; the null source never delivers and
// so needs no looking at.
TEST(LoopSignalsTest, WhichSourcesPokeTheirWatcher) {
  ManualClock clock(kSignalsWall, 0);
  auto channel = std::make_shared<ChannelWakeSource::Channel>(8);
  auto sent = std::make_shared<Notify>();
  ChannelWakeSource fed(channel, clock, sent);
  auto watcher = std::make_shared<Notify>();
  ASSERT_TRUE(fed.watch(watcher));
  EXPECT_FALSE(watcher->wait_for(milliseconds(0)));
  channel->try_send(std::optional<int64_t>());
  sent->notify();
  EXPECT_TRUE(watcher->wait_for(milliseconds(0)));
  EXPECT_TRUE(fed.wait_for(milliseconds(0)));

  ChannelWakeSource unsignalled(channel, clock);
  EXPECT_FALSE(unsignalled.watch(watcher));
  NullWakeSource none;
  EXPECT_TRUE(none.watch(watcher));
}

TEST(LoopSignalsTest, HintsListenerDueNowWhenTheListIsEmpty) {
  SignalsRig rig;
  auto store_signal = std::make_shared<Notify>();
  std::vector<int64_t> pending{kSignalsWall + 50};
  bool flag = false;
  auto take = [&] {
    auto out = std::make_pair(pending, flag);
    pending.clear();
    flag = false;
    return out;
  };
  NotifyLoopSignals signals(rig.shutdown, rig.wake, std::make_unique<HintsWakeSource>(*store_signal, take, store_signal),
                            system_clock());
  WakeDelivery d;
  EXPECT_EQ(signals.wait(0, true, &d), LoopEvent::Timeout);  // not signalled: hints not taken
  store_signal->notify();
  EXPECT_EQ(signals.wait(0, true, &d), LoopEvent::Listener);
  EXPECT_EQ(d, (WakeDelivery{{kSignalsWall + 50}, false}));
  store_signal->notify();
  EXPECT_EQ(signals.wait(0, true, &d), LoopEvent::Listener);
  EXPECT_EQ(d, (WakeDelivery{{}, true}));
}

}  // namespace
}  // namespace tarvon
