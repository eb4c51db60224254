/*
 * Checks that deadline_after saturates at the clock's maximum, gives the present instant for
 * negative timeouts and adds ordinary ones, by comparing results with nearby clock readings.
 */
#include "core/base/deadline.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(DeadlineAfterTest, SaturatesAndClampsNegative) {
  EXPECT_EQ(deadline_after(milliseconds::max()), steady_clock::time_point::max());
  const auto before = steady_clock::now();
  const auto past = deadline_after(milliseconds(-5));
  EXPECT_GE(past, before);
  EXPECT_LE(past, steady_clock::now());
  // The most negative timeout must be caught before the addition, which could overflow.
  const auto long_past = deadline_after(milliseconds::min());
  EXPECT_LE(long_past, steady_clock::now());
  const auto soon = deadline_after(milliseconds(250));
  const auto after = steady_clock::now();
  EXPECT_GE(soon, before + milliseconds(250));
  EXPECT_LE(soon, after + milliseconds(250));
}

}  // namespace
}  // namespace tarvon
