#include "core/scheduler/store_health.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

const CoreError kGone = CoreError::storage("file is not a database");

TEST(StoreHealthTest, GivesUpOnceWhenEveryRoundFailedForTheLimit) {
  StoreHealth h;
  const int64_t limit = kStoreFailureLimit.count();
  EXPECT_FALSE(h.note_failure(kGone, 1000));
  EXPECT_FALSE(h.note_failure(kGone, 1000 + limit - 1));
  EXPECT_FALSE(h.gave_up());
  EXPECT_TRUE(h.note_failure(CoreError::storage("disk I/O error"), 1000 + limit));
  ASSERT_TRUE(h.gave_up());
  EXPECT_EQ(h.gave_up()->message(), "storage error: disk I/O error");  // the last error, not the first
  EXPECT_FALSE(h.note_failure(kGone, 2000 + limit));                  // answered once
  h.note_success();                                                    // too late: the run is stopping
  EXPECT_TRUE(h.gave_up());
}

TEST(StoreHealthTest, ASuccessfulRoundStartsTheCountAgain) {
  StoreHealth h;
  const int64_t limit = kStoreFailureLimit.count();
  EXPECT_FALSE(h.note_failure(kGone, 0));
  h.note_success();
  EXPECT_FALSE(h.note_failure(kGone, limit));
  EXPECT_FALSE(h.note_failure(kGone, 2 * limit - 1));
  EXPECT_TRUE(h.note_failure(kGone, 2 * limit));
}

TEST(StoreHealthTest, TheLimitCanBeShortenedAndReadsInSeconds) {
  EXPECT_EQ(store_failure_limit_text(), "60 s");
  set_store_failure_limit(std::chrono::milliseconds(250));
  EXPECT_EQ(store_failure_limit_text(), "0.25 s");
  StoreHealth h;
  EXPECT_FALSE(h.note_failure(kGone, 0));
  EXPECT_TRUE(h.note_failure(kGone, 250));
  set_store_failure_limit(kStoreFailureLimit);
}

}  // namespace
}  // namespace tarvon
