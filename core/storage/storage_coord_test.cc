/*
 * Checks the retry helper on its own and then the coordination calls through a Storage front. The
 * helper is fed scripted answers and needs no database. The other tests each get a fresh fixture,
 * which opens a SQLite file in a temporary directory, wraps the backend in the front and then
 * works through the front alone. The lock checks run on real time, with short sleeps between
 * calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/migrations/test_support.h"
#include "core/storage/retry_once.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

using testing_support::TempDir;

// Each row lists the answers to give in order. An unused answer at the end of a row is deliberate:
// after the disk error a retry would yield 3, so one call and no value prove that no retry took
// place.
TEST(RetryOnceTest, RetriesOnlyAUniqueViolationAndOnlyOnce) {
  const CoreError unique = CoreError::storage("UNIQUE constraint failed", 2067, true);
  const CoreError other = CoreError::storage("disk I/O error", 10, false);
  struct Case {
    std::vector<Result<int>> answers;
    int calls;
    std::optional<int> value;
    std::string error;
  };
  const Case cases[] = {
      {{1}, 1, 1, ""},
      {{fail(unique), 2}, 2, 2, ""},
      {{fail(unique), fail(unique)}, 2, std::nullopt, "storage error: UNIQUE constraint failed"},
      {{fail(unique), fail(other)}, 2, std::nullopt, "storage error: disk I/O error"},
      {{fail(other), 3}, 1, std::nullopt, "storage error: disk I/O error"},
      {{fail(CoreError::claim_lost("j")), 3}, 1, std::nullopt, "execution claim lost for job j"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The counter both picks the next answer and records how many calls were made. The lambda
    // returns a copy, so the table is left unchanged.
    auto r = retry_once_on_unique_violation([&] { return c.answers[static_cast<size_t>(calls++)]; });
    EXPECT_EQ(calls, c.calls);
    // A row without a value expects a failure, and only then is its error text compared.
    if (c.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Members are destroyed in reverse order, so the directory helper declared first outlives the
// front whose database file lies in it. The front is optional because it can be built only once
// the open has succeeded.
class StorageCoordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SqliteStorage::open(dir_.file("coord.db"), 8, true);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can
    // dereference storage_ without checking it.
    ASSERT_TRUE(s) << s.error().message();
    storage_.emplace(sqlite_front(*s));
  }
  TempDir dir_;
  std::optional<Storage> storage_;
};

TEST_F(StorageCoordTest, HoldLockExtendsForTheOwnerAndRefusesOthersWhileLive) {
  const Storage& st = *storage_;
  auto first = st.hold_lock("tarvon:retention", "a", 60000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto before = st.get_lock_info("tarvon:retention");
  ASSERT_TRUE(before && before->has_value());
  // Lets the clock move on. Two calls with the same term in one millisecond would give equal
  // expiries and fail the strict comparison below; five milliseconds apart, the second is later.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = st.hold_lock("tarvon:retention", "a", 60000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  auto after = st.get_lock_info("tarvon:retention");
  ASSERT_TRUE(after && after->has_value());
  // Extended: the same acquisition with a later expiry.
  EXPECT_EQ((*after)->acquired_at, (*before)->acquired_at);
  EXPECT_GT((*after)->expires_at, (*before)->expires_at);
  auto other = st.hold_lock("tarvon:retention", "b", 60000);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // An expired lock is free for the other owner.
  ASSERT_TRUE(st.hold_lock("short", "a", 1));
  // Outlasts the 1 ms term given to a, so b's hold_lock gets past its failed extend and acquires.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto taken = st.hold_lock("short", "b", 60000);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

TEST_F(StorageCoordTest, PauseThroughTheFrontIsIdempotentPerNamespace) {
  const Storage& st = *storage_;
  ASSERT_TRUE(st.pause_queue("emails", std::nullopt));
  // The repeat has to succeed, and the listing below must still show one entry, not two.
  ASSERT_TRUE(st.pause_queue("emails", std::nullopt));
  ASSERT_TRUE(st.pause_queue("emails", std::string("t1")));
  auto plain = st.list_paused_queues(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{"emails"});
  ASSERT_TRUE(st.resume_queue("emails", std::nullopt));
  auto after = st.list_paused_queues(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // The resume named no namespace, so the pause made under t1 must still stand.
  auto t1 = st.list_paused_queues(std::string("t1"));
  ASSERT_TRUE(t1);
  EXPECT_EQ(*t1, std::vector<std::string>{"emails"});
}

}  // namespace
}  // namespace tarvon
