/*
 * Checks the choice of tables, the fetch limit and both merge forms on small hand-built job lists.
 * Jobs carry only an id and a creation time, the two fields the order depends on, and results are
 * compared as joined ids, so one string shows both content and order.
 */
#include "core/sql/job_listing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvon::sql {
namespace {

Job at(const std::string& id, int64_t created_at) {
  Job j;
  j.id = id;
  j.created_at = created_at;
  return j;
}

std::string ids(const std::vector<Job>& jobs) {
  std::string out;
  for (const Job& j : jobs) out += (out.empty() ? "" : ",") + j.id;
  return out;
}

TEST(JobListingTest, SourceFollowsTheStatus) {
  EXPECT_EQ(listing_source(JobStatus::Pending), ListingSource::Live);
  EXPECT_EQ(listing_source(JobStatus::Running), ListingSource::Live);
  // These are the finished states, read from the archived table alone.
  for (JobStatus s : {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled}) {
    EXPECT_EQ(listing_source(s), ListingSource::Archived);
  }
  EXPECT_EQ(listing_source(std::nullopt), ListingSource::Both);
}

TEST(JobListingTest, FetchLimitSaturatesAndNeverGoesNegative) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(merged_page_fetch_limit(10, 5), 15);
  // The sum would overflow, so it is held at the maximum instead of wrapping to a negative number
  // and then to 0.
  EXPECT_EQ(merged_page_fetch_limit(kMax, 5), kMax);
  EXPECT_EQ(merged_page_fetch_limit(-20, 5), 0);
  // This sum overflows downwards, is held at the minimum and then raised to 0.
  EXPECT_EQ(merged_page_fetch_limit(std::numeric_limits<int64_t>::min(), -1), 0);
}

TEST(JobListingTest, PageMergesNewestFirstThenByGreatestIdAcrossTables) {
  std::vector<Job> live, archived;
  // Live jobs get even times from 100 down and archived ones odd times from 99 down, so the merged
  // order alternates between the tables.
  for (int i = 0; i < 15; ++i) live.push_back(at("L" + std::to_string(i), 100 - 2 * i));
  for (int i = 0; i < 15; ++i) archived.push_back(at("A" + std::to_string(i), 99 - 2 * i));
  archived.push_back(at("A-tie", 100));
  archived.push_back(at("Z-tie", 100));
  // Offset 10, limit 5: rows 11 to 15 of the merged order.
  EXPECT_EQ(ids(merge_listing_page(live, archived, 10, 5)), "L4,A4,L5,A5,L6");
  // At time 100 the ids decide, greatest first: Z-tie, L0, A-tie. A0 follows at 99.
  EXPECT_EQ(ids(merge_listing_page(live, archived, 0, 4)), "Z-tie,L0,A-tie,A0");
  EXPECT_EQ(ids(merge_listing_page(live, archived, -3, 1)), "Z-tie");
  // There are 32 rows, so offset 100 is cut to 32 and nothing remains.
  EXPECT_EQ(ids(merge_listing_page(live, archived, 100, 5)), "");
  EXPECT_EQ(ids(merge_listing_page(live, archived, 0, 0)), "");
  EXPECT_EQ(ids(merge_listing_page(live, archived, 0, -1)), "");
}

TEST(JobListingTest, AfterFormOrdersByIdOnEqualInstants) {
  const std::vector<Job> live = {at("b", 50), at("a", 40)};
  const std::vector<Job> archived = {at("c", 50), at("z", 30)};
  // The tie at 50 puts c before b although they come from different lists; z at 30 falls past the
  // limit.
  EXPECT_EQ(ids(merge_listing_after(live, archived, 3)), "c,b,a");
  EXPECT_EQ(ids(merge_listing_after(live, archived, 0)), "");
}

}  // namespace
}  // namespace tarvon::sql
