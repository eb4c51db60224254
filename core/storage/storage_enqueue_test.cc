// The wake-ups of the enqueue fronts on a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/storage/storage.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using testing::SqliteTestStore;
using testing::request;

// A wait of zero makes this a poll that returns at once.
bool enqueue_notified(const Storage& s) { return s.dispatch_notify().wait_for(std::chrono::milliseconds(0)); }

// The time is in Unix milliseconds, so 1 is long past and means due now, while now plus 10'000
// lies ten seconds ahead.
EnqueueRequest due_at(int64_t at, std::string queue = "q") {
  EnqueueRequest r = request("t", std::nullopt, std::move(queue));
  r.scheduled_at = at;
  return r;
}

TEST(StorageEnqueueWakeTest, LaterJobGoesOnTheWakeList) {
  SqliteTestStore s;
  const int64_t later = now_unix_ms() + 10'000;
  ASSERT_TRUE(s.store().enqueue({due_at(later)}));
  // A job that is not yet due still notifies, since the dispatcher has to learn of the new due
  // time.
  EXPECT_TRUE(enqueue_notified(s.store()));
  const auto pending = s.store().wake_hint().take();
  EXPECT_EQ(pending.due_times, std::vector<int64_t>{later});
  EXPECT_FALSE(pending.due_now);
}

TEST(StorageEnqueueWakeTest, JobDueNowSetsTheFlag) {
  SqliteTestStore s;
  ASSERT_TRUE(s.store().enqueue({due_at(1)}));
  EXPECT_TRUE(enqueue_notified(s.store()));
  const auto pending = s.store().wake_hint().take();
  EXPECT_TRUE(pending.due_now);
  EXPECT_TRUE(pending.due_times.empty());
}

TEST(StorageEnqueueWakeTest, FailedEnqueueDoesNotWake) {
  SqliteTestStore s;
  EnqueueRequest r = due_at(1);
  // Depending on a job that does not exist makes the enqueue fail. The front returns that error
  // before it reaches the hint, so neither the notification nor the flag may be set.
  r.depends_on = {"missing"};
  ASSERT_FALSE(s.store().enqueue({r}));
  EXPECT_FALSE(enqueue_notified(s.store()));
  EXPECT_FALSE(s.store().wake_hint().take().due_now);
}

TEST(StorageEnqueueWakeTest, BatchWakesOncePerGroupAndInstant) {
  SqliteTestStore s;
  const int64_t t1 = now_unix_ms() + 60'000;
  const int64_t t2 = t1 + 5'000;
  // Five jobs should leave three marks: the two at t1 merge into one due time, t2 adds another,
  // and the two already due share the single flag although their queues differ.
  ASSERT_TRUE(s.store().enqueue_batch({due_at(t1), due_at(t1), due_at(t2), due_at(1), due_at(1, "other")}));
  auto pending = s.store().wake_hint().take();
  // Sorted because the order of the due times is not part of what is checked.
  std::sort(pending.due_times.begin(), pending.due_times.end());
  EXPECT_EQ(pending.due_times, (std::vector<int64_t>{t1, t2}));
  EXPECT_TRUE(pending.due_now);
}

TEST(StorageEnqueueWakeTest, ExistingUniqueJobStillWakes) {
  SqliteTestStore s;
  const int64_t later = now_unix_ms() + 30'000;
  EnqueueRequest r = due_at(later);
  r.unique_key = "k";
  ASSERT_TRUE(s.store().enqueue_unique({r}));
  // Drains the hint left by the first enqueue, so the last check sees only what the second one
  // added.
  s.store().wake_hint().take();
  // The repeat asks to run at once, but its key matches the stored job, so the hint must show the
  // stored time.
  r.scheduled_at = 1;
  auto again = s.store().enqueue_unique({r});
  ASSERT_TRUE(again && again->front().already_existed);
  EXPECT_EQ(s.store().wake_hint().take().due_times, std::vector<int64_t>{later});
}

TEST(StorageEnqueueWakeTest, DebouncedEnqueueWakesWithTheWindow) {
  SqliteTestStore s;
  EnqueueRequest r = request();
  r.debounce_key = "d";
  auto out = s.store().enqueue_debounced(DebounceOptions{60'000, 60'000, std::nullopt, false}, {r});
  ASSERT_TRUE(out);
  // The expected time is read from the returned job, because it depends on the clock at the moment
  // of the enqueue.
  EXPECT_EQ(s.store().wake_hint().take().due_times, std::vector<int64_t>{out->front().scheduled_at});
}

TEST(StorageEnqueueWakeTest, ReadyDependentsWakeOnlyWithAListenerAcrossChunks) {
  SqliteTestStore s;
  std::vector<std::string> completed;
  for (int i = 0; i < 1000; ++i) completed.push_back("done-" + std::to_string(i));
  // The only dependency names the last of the 1000 ids, so a lookup that stopped after an early
  // chunk would miss it.
  s.exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('e', 'waiting', 'done-999')");
  s.store().notify_ready_dependents(completed);
  EXPECT_FALSE(enqueue_notified(s.store()));
  // Set by hand to stand for an active listener. The same full list that woke nobody above must
  // now wake the dispatcher, while two ids without dependents still must not.
  s.store().push_listener_active().store(true);
  s.store().notify_ready_dependents({"done-1", "done-2"});
  EXPECT_FALSE(enqueue_notified(s.store()));
  s.store().notify_ready_dependents(completed);
  EXPECT_TRUE(enqueue_notified(s.store()));
  EXPECT_TRUE(s.store().wake_hint().take().due_now);
}

}  // namespace
}  // namespace tarvon
