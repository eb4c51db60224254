#include "core/base/call_deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tarvon {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A write's wait grows with its bytes at the slowest pace allowed for, in
// whole milliseconds rounded up; nothing carried adds nothing.
TEST(CallDeadlineTest, AWriteWaitsForItsBytesBesideTheSmallCallsBound) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    uint64_t bytes;
    milliseconds wait;
  };
  const Case cases[] = {
      {0, milliseconds(1000)},
      {1, milliseconds(1001)},
      {kSlowestWriteBytesPerSecond, milliseconds(2000)},
      {4 * kMiB, milliseconds(2000)},
      {64 * kMiB, milliseconds(17000)},
      {64 * kMiB + 1, milliseconds(17001)},
      {UINT64_MAX, milliseconds(1000 + 24ll * 3600 * 1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(wait_for_write_of(milliseconds(1000), c.bytes), c.wait) << c.bytes;
}

// Only a shared instant installed by the thread and already passed says
// that its calls give up now; a per-wait bound alone never does.
TEST(CallDeadlineTest, TheSharedInstantHasPassedOnlyOnceItIsReached) {
  EXPECT_FALSE(call_deadline::stopped());
  auto shared = std::make_shared<CallDeadline>();
  const ScopedCallDeadline installed(shared);
  EXPECT_FALSE(call_deadline::stopped());
  shared->set_at_most(Steady::now() + seconds(60));
  EXPECT_FALSE(call_deadline::stopped());
  {
    const ScopedCallDeadline per_wait{milliseconds(0)};
    EXPECT_FALSE(call_deadline::stopped());
  }
  shared->set_at_most(Steady::now());
  EXPECT_TRUE(call_deadline::stopped());
  {
    const ScopedCallDeadline other(nullptr, milliseconds(0));
    EXPECT_FALSE(call_deadline::stopped());
  }
}

TEST(CallDeadlineTest, OnlyAnEarlierInstantMovesIt) {
  CallDeadline d;
  EXPECT_FALSE(d.at().has_value());
  EXPECT_FALSE(d.passed());
  const auto t = Steady::now() + seconds(10);
  d.set_at_most(t);
  d.set_at_most(t + seconds(5));
  EXPECT_EQ(d.at(), t);
  d.set_at_most(t - seconds(20));
  EXPECT_TRUE(d.passed());
}

// A wait ends at the earlier of the thread's own bound per wait and the
// shared instant; a thread with nothing installed waits unbounded, and
// leaving a scope brings back what was installed before it.
TEST(CallDeadlineTest, AWaitEndsAtTheEarlierOfItsBoundAndTheSharedInstant) {
  const auto began = Steady::now();
  EXPECT_FALSE(call_deadline::bounded());
  EXPECT_FALSE(call_deadline::wait_end(began).has_value());
  EXPECT_EQ(call_deadline::next_look(began, began + seconds(3)), began + seconds(3));
  auto shared = std::make_shared<CallDeadline>();
  {
    const ScopedCallDeadline outer(shared);
    EXPECT_TRUE(call_deadline::bounded());
    EXPECT_FALSE(call_deadline::wait_end(began).has_value());  // a stop not asked for yet
    const auto look = call_deadline::next_look(began, began + seconds(3));
    EXPECT_LE(look, Steady::now() + kCallDeadlineLookEvery);
    {
      const ScopedCallDeadline inner(shared, milliseconds(500));
      EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(500));
      shared->set_at_most(began + milliseconds(200));
      EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(200));
      EXPECT_TRUE(call_deadline::wait_over(began, began + milliseconds(200)));
      EXPECT_FALSE(call_deadline::wait_over(began, began + milliseconds(199)));
    }
    EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(200));
  }
  EXPECT_FALSE(call_deadline::bounded());
}

// A bound per wait added to what the thread has installed keeps its shared
// instant (a stop still ends the wait) and its own shorter bound.
TEST(CallDeadlineTest, ABoundPerWaitKeepsTheInstalledSharedInstant) {
  const auto began = Steady::now();
  {
    const ScopedCallDeadline alone(milliseconds(700));
    EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(700));
  }
  EXPECT_FALSE(call_deadline::bounded());
  auto shared = std::make_shared<CallDeadline>();
  const ScopedCallDeadline outer(shared);
  {
    const ScopedCallDeadline answer(milliseconds(700));
    EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(700));
    shared->set_at_most(began + milliseconds(300));
    EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(300));
  }
  const ScopedCallDeadline tight(shared, milliseconds(100));
  const ScopedCallDeadline looser(milliseconds(700));
  EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(100));
}

// A scope's own instant ends every wait under it, whenever the wait began,
// and keeps what the thread installed: the shared instant, a bound per
// wait, and an earlier instant of an enclosing scope.
TEST(CallDeadlineTest, AScopesInstantEndsEveryWaitUnderIt) {
  const auto began = Steady::now();
  auto shared = std::make_shared<CallDeadline>();
  const ScopedCallDeadline outer(shared, milliseconds(700));
  {
    const ScopedCallDeadline round(began + milliseconds(400));
    EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(400));
    EXPECT_EQ(call_deadline::wait_end(began + milliseconds(300)), began + milliseconds(400));
    EXPECT_EQ(call_deadline::wait_end(began - milliseconds(500)), began + milliseconds(200));
    {
      const ScopedCallDeadline later(began + milliseconds(900));
      EXPECT_EQ(call_deadline::wait_end(began + milliseconds(300)), began + milliseconds(400));
    }
    shared->set_at_most(began + milliseconds(100));
    EXPECT_EQ(call_deadline::wait_end(began + milliseconds(300)), began + milliseconds(100));
  }
  EXPECT_EQ(call_deadline::wait_end(began), began + milliseconds(100));
}

// A scope notes when the earliest wait its own bound ended began (the first
// call that went unanswered); a wait the shared instant ended is a stop's,
// not noted, and stopped() tells it.
TEST(CallDeadlineTest, AScopeNotesTheEarliestWaitItsOwnBoundEnded) {
  const auto began = Steady::now();
  auto shared = std::make_shared<CallDeadline>();
  const ScopedCallDeadline outer(shared);
  EXPECT_FALSE(call_deadline::cut_since().has_value());
  {
    const ScopedCallDeadline round(began + milliseconds(400));
    EXPECT_FALSE(call_deadline::wait_over(began, began + milliseconds(399)));
    EXPECT_FALSE(round.cut_since().has_value());
    EXPECT_TRUE(call_deadline::wait_over(began + milliseconds(300), began + milliseconds(400)));
    EXPECT_TRUE(call_deadline::wait_over(began + milliseconds(50), began + milliseconds(450)));
    EXPECT_TRUE(call_deadline::wait_over(began + milliseconds(350), began + milliseconds(460)));
    EXPECT_EQ(round.cut_since(), began + milliseconds(50));
    EXPECT_EQ(call_deadline::cut_since(), began + milliseconds(50));
    EXPECT_FALSE(call_deadline::stopped(began + milliseconds(460)));
  }
  EXPECT_FALSE(call_deadline::cut_since().has_value());
  const ScopedCallDeadline round(began + milliseconds(400));
  shared->set_at_most(began + milliseconds(100));
  EXPECT_TRUE(call_deadline::wait_over(began, began + milliseconds(100)));
  EXPECT_FALSE(round.cut_since().has_value());
  EXPECT_TRUE(call_deadline::stopped(began + milliseconds(100)));
  EXPECT_FALSE(call_deadline::stopped(began + milliseconds(99)));
}

}  // namespace
}  // namespace tarvon
