/*
 * Calls the wake functions and then reads both of their effects: the notification through a
 * zero-length wait, and the pending state through take, which empties it. Tests that need exact
 * instants pass now themselves. Those that go through the wall clock use instants a minute or more
 * ahead, or slightly in the past, so that the time the test takes does not change the outcome.
 */
#include "core/storage/wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/clock.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;

using testing::due_job;

// True when exactly one notification is pending (permits do not add up, so
// this tells "notified" from "not notified").
bool notified(Notify& n) { return n.wait_for(milliseconds(0)); }

TEST(WakeTest, LaterJobGoesOnTheListAndNotifiesOnce) {
  WakeHint hint;
  Notify notify;
  hint_wake_at(hint, notify, 10'000, 1'000);
  EXPECT_TRUE(notified(notify));
  // The check above consumed the notification, so this one must find none.
  EXPECT_FALSE(notified(notify));
  auto pending = hint.take();
  EXPECT_EQ(pending.due_times, std::vector<int64_t>{10'000});
  EXPECT_FALSE(pending.due_now);
  auto drained = hint.take();
  EXPECT_TRUE(drained.due_times.empty());
}

TEST(WakeTest, JobDueNowSetsTheFlagAndNotifiesOnce) {
  // An instant equal to now is due, and so is the smallest int64: the code compares at with now
  // and never subtracts, so nothing overflows.
  for (int64_t at : {int64_t{1'000}, int64_t{0}, std::numeric_limits<int64_t>::min()}) {
    WakeHint hint;
    Notify notify;
    hint_wake_at(hint, notify, at, 1'000);
    EXPECT_TRUE(notified(notify));
    EXPECT_FALSE(notified(notify));
    auto pending = hint.take();
    EXPECT_TRUE(pending.due_now);
    EXPECT_TRUE(pending.due_times.empty());
    EXPECT_FALSE(hint.take().due_now);
  }
}

TEST(WakeTest, WallClockFormSortsByTheCurrentTime) {
  WakeHint hint;
  Notify notify;
  const int64_t now = now_unix_ms();
  hint_wake(hint, notify, now + 60'000);
  hint_wake(hint, notify, now - 1);
  auto pending = hint.take();
  EXPECT_EQ(pending.due_times, std::vector<int64_t>{now + 60'000});
  EXPECT_TRUE(pending.due_now);
}

TEST(WakeTest, ListKeepsAtMost1024Instants) {
  WakeHint hint;
  Notify notify;
  // Fills the list with 5000 to 6023 without notifying, so the notification seen below comes from
  // the dropped instant.
  for (int64_t i = 0; i < 1024; ++i) push_wake_time(hint, 5'000 + i);
  hint_wake_at(hint, notify, 99'999, 0);  // dropped, still notifies
  EXPECT_TRUE(notified(notify));
  auto pending = hint.take();
  ASSERT_EQ(pending.due_times.size(), kMaxWakeTimes);
  EXPECT_EQ(pending.due_times.back(), 5'000 + 1023);
  // After a take the limit counts from zero again, so 7 is kept.
  push_wake_time(hint, 7);
  EXPECT_EQ(hint.take().due_times, std::vector<int64_t>{7});
}

TEST(WakeTest, NotifyWakesAWaitingDispatcher) {
  WakeHint hint;
  Notify notify;
  std::thread dispatcher([&] { EXPECT_TRUE(notify.wait_for(milliseconds(5000))); });
  // Gives the thread time to start waiting; if it has not, the remembered notification still lets
  // its wait succeed.
  std::this_thread::sleep_for(milliseconds(20));
  hint_wake_at(hint, notify, 1, 2);
  dispatcher.join();
}

struct BatchCase {
  const char* name;
  std::vector<Job> jobs;
  std::vector<int64_t> instants;
};

TEST(WakeTest, BatchWakesOncePerGroup) {
  const int64_t now = 1'000;
  // An absent namespace and an empty one are separate groups, so the five due jobs of the fourth
  // case give four instants; only the second job of ("q", "a") adds none.
  const std::vector<BatchCase> cases = {
      {"empty", {}, {}},
      {"three due, one group", {due_job("q", {}, 1), due_job("q", {}, 1'000), due_job("q", {}, 500)}, {now}},
      {"two at one instant, one later",
       {due_job("q", {}, 5'000), due_job("q", {}, 5'000), due_job("q", {}, 6'000)},
       {5'000, 6'000}},
      {"due groups by queue and namespace",
       {due_job("q", {}, 1), due_job("q", "", 1), due_job("q", "a", 1), due_job("r", {}, 1), due_job("q", "a", 2)},
       {now, now, now, now}},
      {"due first, then later in first-seen order",
       {due_job("q", {}, 9'000), due_job("q", {}, 1), due_job("q", "a", 9'000), due_job("q", {}, 8'000)},
       {now, 9'000, 9'000, 8'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_wake_instants(c.jobs, now), c.instants) << c.name;
  }
}

TEST(WakeTest, BatchHintSetsDueNowAndListsLaterInstants) {
  WakeHint hint;
  Notify notify;
  const int64_t now = now_unix_ms();
  std::vector<Job> jobs = {due_job("q", {}, now - 5), due_job("q", {}, now + 60'000), due_job("q", {}, now + 60'000),
                           due_job("q", {}, now + 90'000)};
  hint_wake_batch(hint, notify, jobs);
  // The batch has three instants and so notifies three times, which leaves a single pending
  // notification.
  EXPECT_TRUE(notified(notify));
  auto pending = hint.take();
  EXPECT_TRUE(pending.due_now);
  EXPECT_EQ(pending.due_times, (std::vector<int64_t>{now + 60'000, now + 90'000}));
}

}  // namespace
}  // namespace tarvon
