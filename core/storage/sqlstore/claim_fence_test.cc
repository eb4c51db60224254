#include "core/storage/sqlstore/claim_fence.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// What the fence does inside a transaction is asserted on both SQL stores
// by the conformance suite (SqlStoreConformance).
TEST(ClaimFence, EpochsAreNeverNegative) {
  for (int i = 0; i < 1000; ++i) EXPECT_GE(draw_epoch(), 0);
}

}  // namespace
}  // namespace tarvon
