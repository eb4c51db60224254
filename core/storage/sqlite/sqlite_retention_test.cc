// What retention does on a SQLite file beyond the store behaviours the
// conformance suite asserts on every store: a failing step's log line, a
// topic purge whose second delete fails, the retention notice and report,
// and the saturating cutoff arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/storage/retention_steps.h"
#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/storage.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;

class SqliteRetentionTest : public CoordStoreTest {
 public:
  Storage front() const { return sqlite_front(store()); }

  // True when exactly one row has this id. A query that yields no value counts as absent. The
  // table name is concatenated because SQL cannot bind an identifier.
  bool has(const std::string& table, const std::string& id) const {
    return number("SELECT COUNT(*) FROM " + table + " WHERE id = ?", {id}).value_or(0) == 1;
  }
};

constexpr int64_t kCutoff = 1'000'000;

// The cutoff is now minus the window, clamped at the lowest int64 value. A negative or absent
// window gives no cutoff at all, while a window of 0 gives now itself.
TEST(RetentionCutoff, SaturatesAtTheIntegerLimitsAndIsAbsentForANegativeWindow) {
  const int64_t now = now_unix_ms();
  const int64_t huge = std::numeric_limits<int64_t>::max();
  // The largest int64 equals -(min + 1), so now - max is min + now + 1. Adding in this order keeps
  // the expected value itself from overflowing.
  EXPECT_EQ(retention_cutoff(now, huge), std::numeric_limits<int64_t>::min() + now + 1);
  // Here min + 1 - max lies below the int64 range, so the result stops at min instead of wrapping
  // to a large positive cutoff.
  EXPECT_EQ(retention_cutoff(std::numeric_limits<int64_t>::min() + 1, huge), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(retention_cutoff(now, -1), std::nullopt);
  EXPECT_EQ(retention_cutoff(now, std::nullopt), std::nullopt);
  EXPECT_EQ(retention_cutoff(now, 0), now);
}

// The step turns the storage error into a log line and a count of 0, so its caller sees no
// failure.
TEST_F(SqliteRetentionTest, AFailingStepLogsItsLabelAndCountsZero) {
  testing::LogCapture logs;
  exec("DROP TABLE task_metrics");
  EXPECT_EQ(run_purge_metrics(front(), kCutoff), 0u);
  EXPECT_TRUE(logs.contains("purge_metrics failed: storage error:"));
}

TEST_F(SqliteRetentionTest, TopicPurgeKeepsTheMessagesWhenTheirDeliveriesCannotGo) {
  const int64_t now = now_unix_ms();
  exec("INSERT INTO topic_messages (id, topic, payload, created_at, expires_at) VALUES ('m1', 't', X'', 0, " +
       std::to_string(now) + ")");
  // The expired message alone fills the limit, so only the delivery delete
  // meets the missing table.
  exec("DROP TABLE topic_deliveries");
  auto n = front().purge_topic_messages(now, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), CoreError::Kind::Storage);
  // The failed purge leaves nothing half done: the message row is still there although it had
  // expired.
  EXPECT_TRUE(has("topic_messages", "m1"));
}

TEST(RetentionNotice, FormatsWindowsAndCutoffs) {
  struct Case {
    int64_t window;
    const char* text;
  };
  // A window is printed in the largest unit that divides it evenly: 5400000 ms is 1.5 hours, so it
  // becomes 90m, and 1500 ms is no whole number of seconds, so it stays in ms. Zero prints as 0d.
  for (const Case& c : {Case{604800000, "7d"}, Case{5400000, "90m"}, Case{1500, "1500ms"}, Case{45000, "45s"},
                        Case{0, "0d"}, Case{7200000, "2h"}}) {
    EXPECT_EQ(format_retention_window(c.window), c.text);
  }
  // The fraction appears only when the milliseconds are not zero.
  EXPECT_EQ(format_retention_cutoff(1796464800000), "2026-12-05T10:00:00+00:00");
  EXPECT_EQ(format_retention_cutoff(1796464800250), "2026-12-05T10:00:00.250+00:00");
  // A saturated cutoff has no calendar date to show, so it falls back to the raw number with its
  // unit.
  EXPECT_EQ(format_retention_cutoff(std::numeric_limits<int64_t>::min()),
            std::to_string(std::numeric_limits<int64_t>::min()) + "ms");
  testing::LogCapture logs;
  log_retention_defaults("default", recommended_retention_windows(), 1796464800000);
  ASSERT_EQ(logs.records().size(), 1u);
  const std::string text = logs.records()[0].message;
  EXPECT_EQ(text.find("retention is ON by default for namespace 'default'"), 0u);
  // Each search starts at the previous hit, so the lines must appear in this order as well as be
  // present. The first cutoff is seven days before 5 December, which is 28 November.
  size_t at = 0;
  for (const char* line : {"\n  archived_jobs: delete after 7d (cutoff 2026-11-28T10:00:00+00:00)",
                           "\n  dead_letter: delete after 30d", "\n  task_metrics: delete after 7d",
                           "\n  job_errors: delete after 7d", "\n  task_logs: delete after 3d"}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

TEST_F(SqliteRetentionTest, PublishingTheReportWritesItsNamespaceKey) {
  EffectiveRetention record;
  record.ns = "acme";
  ASSERT_TRUE(publish_effective_retention(front(), std::string("acme"), record));
  // Without a namespace the report goes under the key ending in default, whatever namespace the
  // record itself names.
  ASSERT_TRUE(publish_effective_retention(front(), std::nullopt, record));
  auto acme = front().get_setting("retention:effective:acme");
  auto dflt = front().get_setting("retention:effective:default");
  ASSERT_TRUE(acme && dflt);
  EXPECT_EQ(acme->value_or(""), record.serialize());
  EXPECT_TRUE(dflt->has_value());
}

}  // namespace
}  // namespace tarvon
