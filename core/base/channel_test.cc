/*
 * Checks the channel's order, capacity, timeouts and closing. Results that one thread can settle
 * are tested without others; blocking calls get a second thread, with a short sleep that makes it
 * likely, not certain, that the call is already waiting. The assertions hold in either case, so a
 * slow machine does not fail them. Long timeouts serve as a guard against hanging, and the elapsed
 * time is then compared with a much smaller limit to show that the call did not wait them out.
 */
#include "core/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/joined_threads.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing_support::JoinedThreads;
using SteadyClock = std::chrono::steady_clock;

TEST(BoundedChannelTest, KeepsOrder) {
  BoundedChannel<int> ch(8);
  // The channel takes rvalues only, so int{i} makes a temporary copy of the loop variable.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(ch.try_send(int{i}), TrySend::Ok);
  EXPECT_EQ(ch.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ch.try_recv(), i);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(BoundedChannelTest, FullKeepsTheValue) {
  BoundedChannel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(ch.try_send(std::move(a)), TrySend::Ok);
  EXPECT_EQ(a, nullptr);
  // std::move is only a cast: the pointer is emptied when the channel accepts it, not by the call
  // itself.
  EXPECT_EQ(ch.try_send(std::move(b)), TrySend::Full);
  ASSERT_NE(b, nullptr);  // not consumed
  EXPECT_EQ(*b, 2);
  EXPECT_FALSE(ch.send(std::move(b), milliseconds(20)));  // times out, still not consumed
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*ch.try_recv().value(), 1);
  // The receive above freed the single slot, so the value refused twice is now accepted.
  EXPECT_EQ(ch.try_send(std::move(b)), TrySend::Ok);
  EXPECT_EQ(*ch.try_recv().value(), 2);
}

// What try_send_announced announces is done before a waiting receiver gets
// the value, and nothing is announced for a value the channel refuses.
TEST(BoundedChannelTest, AnAnnouncementComesBeforeTheReceiverHasTheValue) {
  BoundedChannel<int> ch(1);
  std::atomic<bool> announced{false};
  std::atomic<bool> seen_before_announcement{false};
  std::thread receiver([&] {
    // Reads the flag after recv returns, so a value handed over before the callback finished would
    // be caught here.
    if (ch.recv().has_value() && !announced.load()) seen_before_announcement = true;
  });
  // Most runs find the receiver already waiting; one that comes later
  // takes the value after the announcement either way.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ch.try_send_announced(1, [&] {
    std::this_thread::sleep_for(milliseconds(30));  // long enough for a receiver that is not held back
    announced = true;
  }), TrySend::Ok);
  receiver.join();
  EXPECT_FALSE(seen_before_announcement.load());

  int calls = 0;
  // The receiver has emptied the channel, so this value fills it again and the next call is
  // refused as full.
  ASSERT_EQ(ch.try_send(2), TrySend::Ok);
  EXPECT_EQ(ch.try_send_announced(3, [&] { ++calls; }), TrySend::Full);
  ch.close();
  // The channel is still full here; Closed is the answer because closing is checked before room.
  EXPECT_EQ(ch.try_send_announced(4, [&] { ++calls; }), TrySend::Closed);
  EXPECT_EQ(calls, 0);
}

TEST(BoundedChannelTest, CapacityBelowOneIsOne) {
  BoundedChannel<int> ch(0);
  EXPECT_EQ(ch.capacity(), 1u);
  EXPECT_EQ(ch.try_send(1), TrySend::Ok);
  EXPECT_EQ(ch.try_send(2), TrySend::Full);
}

TEST(BoundedChannelTest, RecvForTimesOut) {
  BoundedChannel<int> ch(1);
  const auto start = SteadyClock::now();
  EXPECT_EQ(ch.recv_for(milliseconds(30)), std::nullopt);
  // Only the lower limit is checked, as a busy machine may wake the thread late.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(30));
}

TEST(BoundedChannelTest, CloseDrainsThenEndsWithoutWaiting) {
  BoundedChannel<std::string> ch(4);
  std::string v = "kept";
  ASSERT_EQ(ch.try_send(std::string("a")), TrySend::Ok);
  ASSERT_EQ(ch.try_send(std::string("b")), TrySend::Ok);
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.try_send(std::move(v)), TrySend::Closed);
  EXPECT_EQ(v, "kept");
  // Has no timeout, so it returns only because a closed channel satisfies the wait at once.
  EXPECT_FALSE(ch.send(std::move(v)));
  EXPECT_EQ(v, "kept");
  EXPECT_FALSE(ch.closed_and_empty());
  EXPECT_EQ(ch.recv_for(milliseconds(10'000)), "a");
  EXPECT_EQ(ch.recv_for(milliseconds(10'000)), "b");
  const auto start = SteadyClock::now();
  // Closed and empty: this must return nullopt immediately rather than after its 10 seconds.
  EXPECT_EQ(ch.recv_for(milliseconds(10'000)), std::nullopt);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(5'000));
  EXPECT_TRUE(ch.closed_and_empty());
}

TEST(BoundedChannelTest, BlockedSendProceedsWhenRoomAppears) {
  auto ch = std::make_shared<BoundedChannel<int>>(1);
  ASSERT_EQ(ch->try_send(1), TrySend::Ok);
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = ch->send(2); });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(sent.load());
  // Taking 1 frees the only slot and wakes the sender, whose 2 the next receive then waits for.
  EXPECT_EQ(ch->recv_for(milliseconds(1000)), 1);
  EXPECT_EQ(ch->recv_for(milliseconds(60'000)), 2);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(BoundedChannelTest, CloseWakesBlockedSender) {
  auto ch = std::make_shared<BoundedChannel<int>>(1);
  ASSERT_EQ(ch->try_send(1), TrySend::Ok);
  // Starts at -1, so that 0 can only mean that send returned false.
  std::atomic<int> result{-1};
  // The largest timeout also checks that computing the deadline does not overflow into one already
  // past.
  std::thread sender([&] { result = ch->send(2, milliseconds::max()) ? 1 : 0; });
  std::this_thread::sleep_for(milliseconds(20));
  ch->close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  // Only the first value is queued; the refused 2 was not added.
  EXPECT_EQ(ch->size(), 1u);
}

TEST(BoundedChannelTest, CloseWakesBlockedReceiver) {
  auto ch = std::make_shared<BoundedChannel<int>>(1);
  std::atomic<bool> done{false};
  // Starts with a value, so that nullopt at the end must have come from the receiver.
  std::optional<int> got = 7;
  const auto start = SteadyClock::now();
  std::thread receiver([&] {
    got = ch->recv_for(milliseconds::max());
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(done.load());
  ch->close();
  receiver.join();
  // `got` is not atomic; the join above makes reading it here free of a data race.
  EXPECT_EQ(got, std::nullopt);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(10'000));
}

TEST(BoundedChannelTest, LastSenderDroppedClosesAfterDrain) {
  BoundedChannel<int> ch(4);
  ch.drop_sender();  // never had senders: nothing happens
  EXPECT_FALSE(ch.closed());
  ch.add_sender();
  ch.add_sender();
  ASSERT_EQ(ch.try_send(5), TrySend::Ok);
  // One of two senders is left, so the channel must stay open until the next drop.
  ch.drop_sender();
  EXPECT_FALSE(ch.closed());
  ch.drop_sender();
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(ch.recv_for(milliseconds(10'000)), 5);
  const auto start = SteadyClock::now();
  EXPECT_EQ(ch.recv_for(milliseconds(10'000)), std::nullopt);
  EXPECT_LT(SteadyClock::now() - start, milliseconds(5'000));
  ch.add_sender();  // does not reopen
  EXPECT_EQ(ch.try_send(6), TrySend::Closed);
}

TEST(BoundedChannelTest, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  auto ch = std::make_shared<BoundedChannel<int>>(16);
  // A consumer that stopped early leaves producers blocked on a full channel.
  JoinedThreads producers([&] { ch->close(); });
  // All senders are counted before any thread starts. Otherwise a quick producer could bring the
  // count back to 0 and close the channel while others still had values to send.
  for (int p = 0; p < kProducers; ++p) ch->add_sender();
  for (int p = 0; p < kProducers; ++p) {
    producers.start([ch, p] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each producer its own range: p = 2 and i = 3 make 10003, and 10003 / 5000 gives
        // back 2.
        int v = p * kEach + i;
        // Alternates between the blocking send and a retry loop. Retrying with the same `v` is
        // valid because a full channel leaves it untouched.
        if (i % 2 == 0) {
          ASSERT_TRUE(ch->send(std::move(v)));
        } else {
          while (ch->try_send(std::move(v)) == TrySend::Full) std::this_thread::yield();
        }
      }
      // The last producer to get here closes the channel, which ends the consumer's loop once the
      // queue is drained.
      ch->drop_sender();
    });
  }
  std::vector<int> last(kProducers, -1);
  std::vector<bool> seen(kProducers * kEach, false);
  int count = 0;
  // A timeout ends the loop too, but then the count below falls short.
  while (auto v = ch->recv_for(milliseconds(60'000))) {
    ASSERT_TRUE(*v >= 0 && *v < kProducers * kEach) << *v;
    ASSERT_FALSE(seen[*v]) << *v;
    seen[*v] = true;
    const int p = *v / kEach;
    EXPECT_GT(*v, last[p]);  // each producer's values arrive in its order
    last[p] = *v;
    ++count;
  }
  producers.join_all();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_TRUE(ch->closed_and_empty());
}

TEST(BoundedChannelTest, RecvWaitsForAValueThenEndsAtClose) {
  auto ch = std::make_shared<BoundedChannel<int>>(4);
  std::thread sender([ch] {
    // The delay makes it likely that the first recv is already waiting when the value comes.
    std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(ch->try_send(7), TrySend::Ok);
    ch->close();
  });
  EXPECT_EQ(ch->recv(), 7);
  // recv has no time limit, so this returns only because the sender closes the channel.
  EXPECT_EQ(ch->recv(), std::nullopt);
  sender.join();
}

TEST(BoundedChannelTest, HugeCapacityReservesNothing) {
  // Reserving this many slots up front would fail, so constructing the channel is itself part of
  // the test.
  BoundedChannel<std::string> ch(UINT64_MAX);
  EXPECT_EQ(ch.capacity(), size_t(UINT64_MAX));
  EXPECT_EQ(ch.try_send(std::string("one")), TrySend::Ok);
  EXPECT_EQ(ch.size(), 1u);
}

}  // namespace
}  // namespace tarvon
