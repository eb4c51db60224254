// The retention arithmetic and texts: saturating cutoffs, the notice's
// windows and instants. What a pass deletes is asserted on every store by
// the conformance suite.
#include "core/storage/retention_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

TEST(RetentionCutoff, SaturatesAtTheIntegerLimitsAndIsAbsentForANegativeWindow) {
  const int64_t now = now_unix_ms();
  const int64_t huge = std::numeric_limits<int64_t>::max();
  // The lowest 64-bit value is -max - 1, so min + now + 1 equals now - max. This is the exact
  // difference, and for a positive now it still fits, so nothing is clamped yet. Starting from min
  // keeps the expected sum itself from overflowing.
  EXPECT_EQ(retention_cutoff(now, huge), std::numeric_limits<int64_t>::min() + now + 1);
  // Here the true difference lies below the 64-bit range, so the cutoff has to stop at the lowest
  // value.
  EXPECT_EQ(retention_cutoff(std::numeric_limits<int64_t>::min() + 1, huge), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(retention_cutoff(now, -1), std::nullopt);
  EXPECT_EQ(retention_cutoff(now, std::nullopt), std::nullopt);
  // A window of zero is present, not absent: its cutoff is now itself.
  EXPECT_EQ(retention_cutoff(now, 0), now);
}

TEST(RetentionNotice, FormatsWindowsAndCutoffs) {
  struct Case {
    int64_t window;
    const char* text;
  };
  // The expected unit is the largest that divides the window evenly: 5400000 ms is 1.5 hours,
  // hence "90m", while 7200000 ms is "2h" and 1500 ms is not a whole number of seconds.
  for (const Case& c : {Case{604800000, "7d"}, Case{5400000, "90m"}, Case{1500, "1500ms"}, Case{45000, "45s"},
                        Case{0, "0d"}, Case{7200000, "2h"}}) {
    EXPECT_EQ(format_retention_window(c.window), c.text);
  }
  EXPECT_EQ(format_retention_cutoff(1796464800000), "2026-12-05T10:00:00+00:00");
  EXPECT_EQ(format_retention_cutoff(1796464800250), "2026-12-05T10:00:00.250+00:00");
  EXPECT_EQ(format_retention_cutoff(std::numeric_limits<int64_t>::min()),
            std::to_string(std::numeric_limits<int64_t>::min()) + "ms");
  // The capture has to exist before the notice is logged.
  testing::LogCapture logs;
  log_retention_defaults("default", recommended_retention_windows(), 1796464800000);
  ASSERT_EQ(logs.records().size(), 1u);
  const std::string text = logs.records()[0].message;
  EXPECT_EQ(text.find("retention is ON by default for namespace 'default'"), 0u);
  // Each search starts where the previous line was found, so the windows must appear in this
  // order.
  size_t at = 0;
  for (const char* line : {"\n  archived_jobs: delete after 7d (cutoff 2026-11-28T10:00:00+00:00)",
                           "\n  dead_letter: delete after 30d", "\n  task_metrics: delete after 7d",
                           "\n  job_errors: delete after 7d", "\n  task_logs: delete after 3d"}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

}  // namespace
}  // namespace tarvon
