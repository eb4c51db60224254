// Coordination through the front: locks held and extended, queue pauses
// per namespace. The same on every store.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/conformance/store_harness.h"

namespace tarvon::conformance {
namespace {

TEST_P(CoordConformance, HoldLockExtendsForTheOwnerAndRefusesOthersWhileLive) {
  const Storage& st = store();
  auto first = st.hold_lock("tarvon:retention", "a", 60000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto before = st.get_lock_info("tarvon:retention");
  ASSERT_TRUE(before && before->has_value());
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
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto taken = st.hold_lock("short", "b", 60000);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

TEST_P(CoordConformance, PauseThroughTheFrontIsIdempotentPerNamespace) {
  const Storage& st = store();
  ASSERT_TRUE(st.pause_queue("emails", std::nullopt));
  ASSERT_TRUE(st.pause_queue("emails", std::nullopt));
  ASSERT_TRUE(st.pause_queue("emails", std::string("t1")));
  auto plain = st.list_paused_queues(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{"emails"});
  ASSERT_TRUE(st.resume_queue("emails", std::nullopt));
  auto after = st.list_paused_queues(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto t1 = st.list_paused_queues(std::string("t1"));
  ASSERT_TRUE(t1);
  EXPECT_EQ(*t1, std::vector<std::string>{"emails"});
}

}  // namespace
}  // namespace tarvon::conformance
