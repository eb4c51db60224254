#include "core/base/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

TEST(OneShotTest, SendOnceThenReceive) {
  OneShot<std::string> shot;
  EXPECT_FALSE(shot.is_ready());
  EXPECT_TRUE(shot.send("first"));
  EXPECT_FALSE(shot.send("second"));
  EXPECT_TRUE(shot.is_ready());
  EXPECT_EQ(shot.recv_for(milliseconds(0)), "first");
  EXPECT_FALSE(shot.is_ready());
  // Taken: a later receive gives nothing, without waiting.
  const auto start = SteadyClock::now();
  EXPECT_EQ(shot.recv_for(milliseconds(10'000)), std::nullopt);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(5'000));
  EXPECT_FALSE(shot.send("third"));
}

TEST(OneShotTest, ReceiveTimesOut) {
  OneShot<int> shot;
  const auto start = SteadyClock::now();
  EXPECT_EQ(shot.recv_for(milliseconds(30)), std::nullopt);
  EXPECT_GE(SteadyClock::now() - start, milliseconds(30));
  EXPECT_TRUE(shot.send(4));  // a late send still works
  EXPECT_EQ(shot.recv_for(milliseconds(0)), 4);
}

TEST(OneShotTest, WakesAWaitingReceiver) {
  auto shot = std::make_shared<OneShot<std::unique_ptr<int>>>();
  std::thread sender([shot] {
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(shot->send(std::make_unique<int>(42)));
  });
  const auto start = SteadyClock::now();
  auto got = shot->recv_for(milliseconds::max());
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(10'000));
}

TEST(OneShotTest, SenderMayOutliveTheReceiver) {
  auto shot = std::make_shared<OneShot<int>>();
  // The sender sends once the receiver has given up, whatever the threads'
  // speeds.
  std::promise<void> gave_up;
  std::thread sender([shot, after = gave_up.get_future()] {
    after.wait();
    shot->send(1);
  });
  EXPECT_EQ(shot->recv_for(milliseconds(1)), std::nullopt);
  shot.reset();  // the receiver gives up; the sender still holds it
  gave_up.set_value();
  sender.join();
}

}  // namespace
}  // namespace tarvon
