/*
 * Checks the mapping from status number to field with a different count per status, so swapped
 * cases show.
 */
#include "core/storage/job_reads.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvon {
namespace {

TEST(StatusCountsTest, SetsTheCountOfKnownStatusNumbersOnly) {
  StatusCounts c;
  // -1 and 6 carry 9 and 16, which must land in no field.
  for (int64_t s = -1; s <= 6; ++s) c.set(s, 10 + s);
  EXPECT_EQ(c, (StatusCounts{10, 11, 12, 13, 14, 15}));
  c.set(2, 1);
  EXPECT_EQ(c.completed, 1);
  c.set(INT64_MAX, 99);
  EXPECT_EQ(c, (StatusCounts{10, 11, 1, 13, 14, 15}));
}

}  // namespace
}  // namespace tarvon
