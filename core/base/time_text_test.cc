/*
 * Runs rfc3339_millis over a table of instants and exact texts. Several rows sit one millisecond
 * apart, so each side of a format or range edge is held: 253402300799999 still takes four year
 * digits, and the next instant takes a sign and six.
 */
#include "core/base/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvon {
namespace {

TEST(TimeTextTest, Rfc3339WithMilliseconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // For kMin the floored day begins below INT64_MIN, so this row exercises the time of day taken
  // by remainder rather than by multiplying the day count back.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},  // floor division, not truncation
      {-86400000, "1969-12-31T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},  // a leap day of a 400-year leap year
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 has no leap day
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+010000-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-000001-12-31T23:59:59.999Z"},
      {8210266876799999, "+262142-12-31T23:59:59.999Z"},
      {8210266876800000, "1970-01-01T00:00:00.000Z"},  // past the last year written
      {-8334601228800000, "-262143-01-01T00:00:00.000Z"},
      {-8334601228800001, "1970-01-01T00:00:00.000Z"},
      {kMax, "1970-01-01T00:00:00.000Z"},
      {kMin, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(rfc3339_millis(ms), want) << ms;
}

}  // namespace
}  // namespace tarvon
