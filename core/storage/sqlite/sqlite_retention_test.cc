// Retention purges, row caps, the audit prune and the dry run on a real
// SQLite file, through the storage front.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/retention_steps.h"
#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/storage.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;
using OptText = std::optional<std::string>;

std::string sql_int(std::optional<int64_t> v) { return v ? std::to_string(*v) : "NULL"; }
std::string sql_text(const OptText& v) { return v ? "'" + *v + "'" : "NULL"; }

class SqliteRetentionTest : public CoordStoreTest {
 public:
  Storage front() const { return sqlite_front(store()); }

  void archived(const std::string& id, int status, std::optional<int64_t> completed_at,
                std::optional<int64_t> ttl = std::nullopt, const OptText& ns = std::nullopt) const {
    exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
         "completed_at, retry_count, max_retries, timeout_ms, progress, cancel_requested, result_ttl_ms, namespace) "
         "VALUES ('" + id + "', 'q', 't', X'', " + std::to_string(status) + ", 0, 0, 0, " + sql_int(completed_at) +
         ", 0, 0, 0, 0, 0, " + sql_int(ttl) + ", " + sql_text(ns) + ")");
  }
  // `n` archived complete jobs a<i> of `ns`, completed at base + i / 2 (so
  // pairs share a time and ids break the tie).
  void archived_many(int n, int64_t base, const OptText& ns) const {
    exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
         "completed_at, retry_count, max_retries, timeout_ms, progress, cancel_requested, namespace) "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
         ") SELECT printf('a%s-%06d', " + sql_text(ns.value_or("none")) + ", i), 'q', 't', X'', 2, 0, 0, 0, " +
         std::to_string(base) + " + i / 2, 0, 0, 0, 0, 0, " + sql_text(ns) + " FROM n");
  }
  void dead(const std::string& id, int64_t failed_at, std::optional<int64_t> ttl = std::nullopt,
            const OptText& ns = std::nullopt) const {
    exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, priority, "
         "max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count, shed) VALUES ('" + id + "', 'o" + id +
         "', 'q', 't', X'', 0, " + std::to_string(failed_at) + ", 0, 0, 0, " + sql_int(ttl) + ", " + sql_text(ns) +
         ", 0, 0)");
  }
  void dead_many(int n, int64_t base, const OptText& ns) const {
    exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, priority, "
         "max_retries, timeout_ms, namespace, dlq_retry_count, shed) "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
         ") SELECT printf('d%06d', i), 'o', 'q', 't', X'', 0, " + std::to_string(base) +
         " + i / 2, 0, 0, 0, " + sql_text(ns) + ", 0, 0 FROM n");
  }
  void job_error(const std::string& id, const std::string& job, int64_t at) const {
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('" + id + "', '" + job +
         "', 1, 'boom', " + std::to_string(at) + ")");
  }
  void task_log(const std::string& id, const std::string& job, int64_t at) const {
    exec("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES ('" + id + "', '" + job +
         "', 't', 'info', 'm', " + std::to_string(at) + ")");
  }
  void metric(const std::string& id, const std::string& job, int64_t at) const {
    exec("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at) "
         "VALUES ('" + id + "', 't', '" + job + "', 1, 1, 1, " + std::to_string(at) + ")");
  }
  void audit(const std::string& id, const std::string& ns, int64_t at, const std::string& access) const {
    exec("INSERT INTO audit_log (id, namespace, at_ms, token_id, principal, operation, target_kind, target, outcome, "
         "principal_kind, access) VALUES ('" + id + "', '" + ns + "', " + std::to_string(at) +
         ", 'tok', 'p', 'op', 'job', 'x', 'ok', 'token', '" + access + "')");
  }
  void dependency(const std::string& id, const std::string& job, const std::string& on) const {
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('" + id + "', '" + job + "', '" + on +
         "')");
  }
  void replay(const std::string& id, const std::string& original) const {
    exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES ('" + id + "', '" +
         original + "', 'r', 0)");
  }
  bool has(const std::string& table, const std::string& id) const {
    return number("SELECT COUNT(*) FROM " + table + " WHERE id = ?", {id}).value_or(0) == 1;
  }
};

constexpr int64_t kCutoff = 1'000'000;

// Each age purge: a row one millisecond before the cutoff goes, a row at the
// cutoff stays.
TEST_F(SqliteRetentionTest, EveryAgePurgeDeletesRowsStrictlyBeforeItsCutoff) {
  struct Case {
    const char* name;
    const char* table;
    std::function<void(const SqliteRetentionTest&, const std::string&, int64_t)> insert;
    std::function<Result<uint64_t>(const Storage&)> purge;
  };
  const std::vector<Case> cases = {
      {"purge_completed", "archived_jobs", [](auto& t, auto& id, int64_t at) { t.archived(id, 2, at); },
       [](const Storage& s) { return s.purge_completed(kCutoff); }},
      {"purge_completed_with_ttl", "archived_jobs", [](auto& t, auto& id, int64_t at) { t.archived(id, 4, at); },
       [](const Storage& s) { return s.purge_completed_with_ttl(kCutoff); }},
      {"purge_dead", "dead_letter", [](auto& t, auto& id, int64_t at) { t.dead(id, at); },
       [](const Storage& s) { return s.purge_dead(kCutoff, std::nullopt); }},
      {"purge_dead_with_ttl", "dead_letter", [](auto& t, auto& id, int64_t at) { t.dead(id, at); },
       [](const Storage& s) { return s.purge_dead_with_ttl(kCutoff); }},
      {"purge_job_errors", "job_errors", [](auto& t, auto& id, int64_t at) { t.job_error(id, "j", at); },
       [](const Storage& s) { return s.purge_job_errors(kCutoff); }},
      {"purge_metrics", "task_metrics", [](auto& t, auto& id, int64_t at) { t.metric(id, "j", at); },
       [](const Storage& s) { return s.purge_metrics(kCutoff); }},
      {"purge_task_logs", "task_logs", [](auto& t, auto& id, int64_t at) { t.task_log(id, "j", at); },
       [](const Storage& s) { return s.purge_task_logs(kCutoff); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_id = std::string(c.name) + "-old", edge_id = std::string(c.name) + "-edge";
    c.insert(*this, old_id, kCutoff - 1);
    c.insert(*this, edge_id, kCutoff);
    auto n = c.purge(front());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1u);
    EXPECT_FALSE(has(c.table, old_id));
    EXPECT_TRUE(has(c.table, edge_id));
  }
}

TEST_F(SqliteRetentionTest, RowsWithTheirOwnLifetimeLiveByItAloneEvenWithoutAWindow) {
  const int64_t now = now_unix_ms();
  archived("lapsed", 2, now - 10'000, 5'000);           // ended 5 s ago
  archived("living", 2, now - 10'000, 60'000);          // ends in 50 s
  archived("old-with-ttl", 2, kCutoff - 10, 3'600'000'000'000);  // old, but lives long
  archived("old-plain", 2, kCutoff - 10);
  archived("never-finished", 2, std::nullopt, 1);
  dead("d-lapsed", now - 10'000, 5'000);
  dead("d-living", now - 10'000, 60'000);
  dead("d-old-plain", kCutoff - 10);

  auto no_window = front().purge_dead_with_ttl(std::nullopt);
  ASSERT_TRUE(no_window);
  EXPECT_EQ(*no_window, 1u);
  EXPECT_FALSE(has("dead_letter", "d-lapsed"));
  EXPECT_TRUE(has("dead_letter", "d-old-plain"));

  auto with_window = front().purge_completed_with_ttl(kCutoff);
  ASSERT_TRUE(with_window);
  EXPECT_EQ(*with_window, 2u);
  EXPECT_FALSE(has("archived_jobs", "lapsed"));
  EXPECT_FALSE(has("archived_jobs", "old-plain"));
  for (const char* kept : {"living", "old-with-ttl", "never-finished"}) EXPECT_TRUE(has("archived_jobs", kept)) << kept;
}

TEST_F(SqliteRetentionTest, PurgedJobsTakeTheirDependentRowsWithThem) {
  // purge_completed also takes the jobs' errors, logs and metrics; the
  // retention pass leaves those to their own windows.
  for (const char* id : {"done", "ttl-done"}) {
    archived(id, 2, kCutoff - 1);
    job_error(std::string("e-") + id, id, kCutoff + 5);
    task_log(std::string("l-") + id, id, kCutoff + 5);
    metric(std::string("m-") + id, id, kCutoff + 5);
    replay(std::string("r-") + id, id);
    dependency(std::string("dep-on-") + id, "other", id);
    dependency(std::string("dep-of-") + id, id, "other");
  }
  archived("failed", 3, kCutoff - 1);
  archived("cancelled", 5, kCutoff - 1);
  dependency("dep-unrelated", "x", "y");

  // Only "done" is complete and before the cutoff for purge_completed once
  // "ttl-done" has been given a lifetime.
  exec("UPDATE archived_jobs SET result_ttl_ms = 1 WHERE id = 'ttl-done'");
  auto purged = front().purge_completed(kCutoff);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2u);  // done and ttl-done: purge_completed ignores lifetimes
  for (const char* table : {"job_errors", "task_logs", "task_metrics", "replay_history"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("job_dependencies"), 1);
  EXPECT_TRUE(has("archived_jobs", "failed"));
  EXPECT_TRUE(has("archived_jobs", "cancelled"));

  archived("kept-records", 4, kCutoff - 1);
  job_error("e-k", "kept-records", kCutoff + 5);
  task_log("l-k", "kept-records", kCutoff + 5);
  metric("m-k", "kept-records", kCutoff + 5);
  replay("r-k", "kept-records");
  dependency("dep-k", "kept-records", "y");
  auto pass = front().purge_completed_with_ttl(kCutoff);
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, 3u);  // failed, cancelled and kept-records: every status goes by age
  EXPECT_EQ(count("job_errors") + count("task_logs") + count("task_metrics"), 3);
  EXPECT_EQ(count("replay_history"), 0);
  EXPECT_EQ(count("job_dependencies"), 1);  // only the unrelated edge
}

TEST_F(SqliteRetentionTest, RowCapsTrimTheOldestOfTheExactScopeInBatches) {
  archived_many(1200, 5000, std::string("acme"));
  archived_many(30, 0, std::nullopt);
  auto trimmed = front().trim_archived_over(std::string("acme"), 100);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, 1100u);
  // The survivors are the 100 newest: a<acme>-001100 .. 001199.
  EXPECT_EQ(number("SELECT COUNT(*) FROM archived_jobs WHERE namespace = 'acme' AND id >= 'aacme-001100'"), 100);
  EXPECT_EQ(count("archived_jobs"), 130);

  auto none = front().trim_archived_over(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 30u);
  EXPECT_EQ(count("archived_jobs"), 100);

  dead_many(1203, 0, std::nullopt);
  dead("named", 0, std::nullopt, std::string("acme"));
  auto dead_trim = front().trim_dead_over(std::nullopt, 1000);
  ASSERT_TRUE(dead_trim);
  EXPECT_EQ(*dead_trim, 203u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM dead_letter WHERE namespace IS NULL AND id < 'd000203'"), 0);
  EXPECT_TRUE(has("dead_letter", "named"));
  auto under_cap = front().trim_dead_over(std::nullopt, 5000);
  ASSERT_TRUE(under_cap);
  EXPECT_EQ(*under_cap, 0u);
}

TEST_F(SqliteRetentionTest, TheDryRunCountsWhatTheRetentionPassThenRemoves) {
  const int64_t now = now_unix_ms();
  const RetentionWindows windows = recommended_retention_windows();
  const int64_t week = 7 * int64_t{86'400'000};
  const int64_t old = now - 40 * int64_t{86'400'000};
  for (int i = 0; i < 7; ++i) archived("old" + std::to_string(i), 2 + i % 4, old);
  archived("young", 2, now - 1000);
  archived("ttl-lapsed", 2, now - 10'000, 1000);
  for (int i = 0; i < 3; ++i) dead("dold" + std::to_string(i), old);
  dead("dyoung", now - week);
  dead("dlapsed", now - 10'000, 1000);
  for (int i = 0; i < 4; ++i) task_log("l" + std::to_string(i), "j", i < 3 ? old : now);
  for (int i = 0; i < 2; ++i) metric("m" + std::to_string(i), "j", old);
  job_error("e0", "j", old);
  job_error("e1", "j", now);

  auto dry = front().dry_run_retention(retention_cutoffs(windows, now), now);
  ASSERT_TRUE(dry);
  EXPECT_EQ(*dry, (RetentionCounts{8, 4, 3, 2, 1}));
  const RetentionPassCounts pass = run_retention_pass(front(), windows, now, {});
  EXPECT_EQ(static_cast<int64_t>(pass.archived_jobs), dry->archived_jobs);
  EXPECT_EQ(static_cast<int64_t>(pass.dead_letter), dry->dead_letter);
  EXPECT_EQ(static_cast<int64_t>(pass.task_logs), dry->task_logs);
  EXPECT_EQ(static_cast<int64_t>(pass.task_metrics), dry->task_metrics);
  EXPECT_EQ(static_cast<int64_t>(pass.job_errors), dry->job_errors);
  auto after = front().dry_run_retention(retention_cutoffs(windows, now), now);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, RetentionCounts{});

  // Without windows only the per-row lifetimes count.
  archived("ttl-lapsed-2", 2, now - 10'000, 1000);
  auto bare = front().dry_run_retention(RetentionCutoffs{}, now);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (RetentionCounts{1, 0, 0, 0, 0}));
}

TEST_F(SqliteRetentionTest, AWindowNearTheIntegerLimitPurgesNothingInsteadOfFailing) {
  testing::LogCapture logs;
  dead("ancient", std::numeric_limits<int64_t>::min() + 5);
  archived("ancient", 2, std::numeric_limits<int64_t>::min() + 5);
  const int64_t now = now_unix_ms();
  const int64_t huge = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(retention_cutoff(now, huge), std::numeric_limits<int64_t>::min() + now + 1);
  EXPECT_EQ(retention_cutoff(std::numeric_limits<int64_t>::min() + 1, huge), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(retention_cutoff(now, -1), std::nullopt);
  const RetentionWindows w{huge, huge, huge, huge, huge};
  const RetentionPassCounts pass = run_retention_pass(front(), w, std::numeric_limits<int64_t>::min() + 1, {});
  EXPECT_EQ(pass.dead_letter + pass.archived_jobs, 0u);
  EXPECT_FALSE(logs.contains("failed"));
  EXPECT_EQ(count("dead_letter"), 1);
}

TEST_F(SqliteRetentionTest, TheAuditPruneRunsTwoPassesAndSumsThem) {
  audit("old-write", "acme", 100, "write");
  audit("old-read", "acme", 100, "read");
  audit("mid-read", "acme", 600, "read");   // younger than the first cutoff, older than the second
  audit("mid-write", "acme", 600, "write");
  audit("new-read", "acme", 2000, "read");
  audit("other-ns", "beta", 100, "write");
  auto n = front().prune_audit_log("acme", AuditCutoffs{.all = 500, .read = 1000});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  for (const char* kept : {"mid-write", "new-read", "other-ns"}) EXPECT_TRUE(has("audit_log", kept)) << kept;
  EXPECT_EQ(count("audit_log"), 3);
}

TEST_F(SqliteRetentionTest, AFailingStepLogsItsLabelAndCountsZero) {
  testing::LogCapture logs;
  exec("DROP TABLE task_metrics");
  EXPECT_EQ(run_purge_metrics(front(), kCutoff), 0u);
  EXPECT_TRUE(logs.contains("purge_metrics failed: storage error:"));
}

TEST_F(SqliteRetentionTest, TopicPurgeTakesExpiredMessagesAndNothingForAZeroLimit) {
  const int64_t now = now_unix_ms();
  exec("INSERT INTO topic_messages (id, topic, payload, created_at, expires_at) VALUES ('m1', 't', X'', 0, " +
       std::to_string(now) + "), ('m2', 't', X'', 0, " + std::to_string(now + 60'000) + "), ('m3', 't', X'', 0, NULL)");
  auto zero = front().purge_topic_messages(now, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  auto n = front().purge_topic_messages(now, 10000);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(has("topic_messages", "m1"));
  EXPECT_EQ(count("topic_messages"), 2);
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
  EXPECT_TRUE(has("topic_messages", "m1"));
}

TEST(RetentionNotice, FormatsWindowsAndCutoffs) {
  struct Case {
    int64_t window;
    const char* text;
  };
  for (const Case& c : {Case{604800000, "7d"}, Case{5400000, "90m"}, Case{1500, "1500ms"}, Case{45000, "45s"},
                        Case{0, "0d"}, Case{7200000, "2h"}}) {
    EXPECT_EQ(format_retention_window(c.window), c.text);
  }
  EXPECT_EQ(format_retention_cutoff(1796464800000), "2026-12-05T10:00:00+00:00");
  EXPECT_EQ(format_retention_cutoff(1796464800250), "2026-12-05T10:00:00.250+00:00");
  EXPECT_EQ(format_retention_cutoff(std::numeric_limits<int64_t>::min()),
            std::to_string(std::numeric_limits<int64_t>::min()) + "ms");
  testing::LogCapture logs;
  log_retention_defaults("default", recommended_retention_windows(), 1796464800000);
  ASSERT_EQ(logs.records().size(), 1u);
  const std::string text = logs.records()[0].message;
  EXPECT_EQ(text.find("retention is ON by default for namespace 'default'"), 0u);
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
  ASSERT_TRUE(publish_effective_retention(front(), std::nullopt, record));
  auto acme = front().get_setting("retention:effective:acme");
  auto dflt = front().get_setting("retention:effective:default");
  ASSERT_TRUE(acme && dflt);
  EXPECT_EQ(acme->value_or(""), record.serialize());
  EXPECT_TRUE(dflt->has_value());
}

}  // namespace
}  // namespace tarvon
