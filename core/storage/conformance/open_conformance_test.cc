// What a freshly opened store answers before any job runs: migrating an
// open store (nothing left to apply, a schemaless report exactly where the
// store keeps no schema) and the contract floor checked after it, and a
// second handle on the same store seeing what the first wrote.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/conformance/store_harness.h"
#include "core/testing/sample_records.h"

namespace tarvon::conformance {
namespace {

TEST_P(OpenConformance, MigratingAnOpenStoreAppliesNothingAndThenChecksTheFloor) {
  auto report = store().migrate();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->applied.empty());
  EXPECT_TRUE(report->workflow_applied.empty());
  EXPECT_EQ(report->archived_jobs, 0u);
  EXPECT_EQ(report->schemaless, !store().capabilities().schema);
  auto migrated = store().is_migrated();
  ASSERT_TRUE(migrated) << migrated.error().message();
  EXPECT_TRUE(*migrated);

  ASSERT_TRUE(store().set_setting("contract:min_sdk", " 2 "));
  EXPECT_TRUE(store().migrate());
  ASSERT_TRUE(store().set_setting("contract:min_sdk", "3"));
  auto refused = store().migrate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::ContractTooOld);
  ASSERT_TRUE(store().set_setting("contract:min_sdk", "2.0"));
  auto unreadable = store().migrate();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), CoreError::Kind::Config);
}

TEST_P(OpenConformance, AnotherHandleSeesWhatThisOneWrote) {
  auto other = h().open_another();
  ASSERT_TRUE(other);
  ASSERT_TRUE(store().set_setting("greeting", "hello"));
  auto read = other->get_setting("greeting");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "hello");
  ASSERT_TRUE(other->set_setting("greeting", "again"));
  EXPECT_EQ(store().get_setting("greeting").value(), "again");
  auto unset = other->get_setting("never-set");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, std::nullopt);

  Job j = testing::bare_job();
  j.payload = "\x01\x02";
  j.progress = 0;
  j.ns = "a:b";
  h().put_job(j);
  auto seen = other->get_job(j.id, std::string("a:b"));
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(**seen, j);
  auto hidden = other->get_job(j.id, std::string("a"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, std::nullopt);
}

}  // namespace
}  // namespace tarvon::conformance
