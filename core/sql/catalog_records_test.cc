/*
 * Runs the record selects against a migrated SQLite database and compares the ids that come back.
 * Each test inserts a few rows placed just on, before or after a bound, so that an inclusive bound
 * and a strict one give different answers. Results without an ORDER BY are sorted before
 * comparison when they hold more than one id. The two batch caps are tested with more matching
 * rows than the cap.
 */
#include "core/sql/catalog_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/test_db.h"
#include "core/testing/test_support.h"

namespace tarvon::sql {
namespace {

using testing_support::sorted;
using testing_support::SqliteTestDb;
using Ids = std::vector<std::string>;

// Audit rows: id, namespace, at_ms, access; the other required columns fixed.
const std::string kAuditInsert =
    "INSERT INTO audit_log (id, namespace, at_ms, access, token_id, principal, operation, outcome) SELECT "
    "column1, column2, column3, column4, 'tok', 'me', 'op', 'ok' FROM (VALUES ";

// GoogleTest builds a new fixture object for each test, so each one starts with its own database
// and ids can repeat between tests.
class CatalogRecordsTest : public ::testing::Test {
 protected:
  // `ns` is spliced in as raw SQL so that it can be NULL: pass "NULL" or a quoted literal such as
  // "'blue'". The other strings get their quotes here.
  void log(const std::string& id, const std::string& job, const std::string& task, const std::string& level,
           int64_t at, const std::string& ns) {
    EXPECT_TRUE(db.exec("INSERT INTO task_logs (id, job_id, task_name, level, message, extra, logged_at, namespace) VALUES ('" +
            id + "', '" + job + "', '" + task + "', '" + level + "', 'msg', NULL, " +
            std::to_string(at) + ", " + ns + ")"));
  }

  SqliteTestDb db{SqliteTestDb::Schema::Migrated};
};

// r4 has j1 as its replay, not as its original, so it must stay out of j1's list; j2 occurs only
// as a replay and therefore has no history. By time, 3000, 2000, 1000 gives r2, r3, r1.
TEST_F(CatalogRecordsTest, ReplayHistoryOfOneOriginalNewestFirst) {
  EXPECT_TRUE(db.exec(
      "INSERT INTO replay_history VALUES ('r1', 'j1', 'j2', 1000, NULL, NULL, NULL, NULL), "
      "('r2', 'j1', 'j3', 3000, NULL, NULL, NULL, NULL), ('r3', 'j1', 'j4', 2000, NULL, NULL, NULL, NULL), "
      "('r4', 'j9', 'j1', 5000, NULL, NULL, NULL, NULL)"));
  EXPECT_EQ(db.column(replay_history_by_original_select("j1")), (Ids{"r2", "r3", "r1"}));
  EXPECT_TRUE(db.column(replay_history_by_original_select("j2")).empty());
  EXPECT_EQ(db.rows(replay_history_by_original_select("j9"))[0].size(), 8u);
}

TEST_F(CatalogRecordsTest, TaskLogsOfAJobComeOldestFirstAndTheQueryNewestFirst) {
  log("l1", "j1", "send", "info", 3000, "NULL");
  log("l2", "j1", "send", "warning", 1000, "'blue'");
  log("l3", "j1", "send", "info", 2000, "'blue'");
  log("l4", "j2", "fetch", "warning", 1500, "'blue'");
  EXPECT_EQ(db.column(task_logs_by_job_select("j1", std::nullopt)), (Ids{"l2", "l3", "l1"}));
  // l1 has a NULL namespace, so asking for blue drops it.
  EXPECT_EQ(db.column(task_logs_by_job_select("j1", "blue")), (Ids{"l2", "l3"}));

  struct Case {
    TaskLogQuery query;
    Ids want;
  };
  // The fields are since, task, level, namespace, limit. Newest first, the lines are l1 (3000), l3
  // (2000), l4 (1500), l2 (1000): a start of 1000 keeps l2 and 1001 loses it, and a limit of 2
  // cuts after the ordering, leaving l1 and l3.
  const Case cases[] = {
      {{1000, {}, {}, {}, 10}, {"l1", "l3", "l4", "l2"}},  // since is inclusive
      {{1001, {}, {}, {}, 10}, {"l1", "l3", "l4"}},
      {{0, {}, {}, {}, 2}, {"l1", "l3"}},
      {{0, "send", {}, {}, 10}, {"l1", "l3", "l2"}},
      {{0, {}, "warning", {}, 10}, {"l4", "l2"}},
      {{0, {}, {}, "blue", 10}, {"l3", "l4", "l2"}},
      {{0, "send", "warning", "blue", 10}, {"l2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(db.column(task_logs_recent_select(c.query)), c.want);
}

TEST_F(CatalogRecordsTest, TaskLogPurgeAndCountAreStrictAndTheBatchIsCapped) {
  log("l1", "j1", "send", "info", 999, "NULL");
  log("l2", "j1", "send", "info", 1000, "NULL");
  // With the cut-off at 1000, the line at 999 goes and the one at exactly 1000 stays.
  EXPECT_EQ(db.column(task_logs_purge_ids_select(1000)), (Ids{"l1"}));
  EXPECT_EQ(db.column(task_logs_count_before(1000)), (Ids{"1"}));
  EXPECT_EQ(db.column(task_logs_count_before(0)), (Ids{"0"}));
  std::string values;
  // Adds 600 lines at instant 5, which with l1 makes 601 before the cut-off, well over the default
  // batch of 500.
  for (int i = 0; i < 600; ++i) {
    values += std::string(i ? ", " : "") + "('b" + std::to_string(i) + "', 'j', 't', 'info', 'm', NULL, 5, NULL)";
  }
  EXPECT_TRUE(db.exec("INSERT INTO task_logs (id, job_id, task_name, level, message, extra, logged_at, namespace) VALUES " +
          values));
  EXPECT_EQ(db.column(task_logs_purge_ids_select(1000)).size(), 500u);
  EXPECT_EQ(db.column(task_logs_purge_ids_select(1000, 7)).size(), 7u);
}

TEST_F(CatalogRecordsTest, WorkersWithoutNamespaceAreOnlyTheDefaultScope) {
  EXPECT_TRUE(db.exec(
      "INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads, namespace) VALUES "
      "('w1', 1, 'q', 'active', 1, NULL), ('w2', 1, 'q', 'active', 1, 'blue'), ('w3', 1, 'q', 'draining', 1, NULL)"));
  // Without a namespace the select matches NULL exactly, so blue's w2 is left out. A draining
  // worker is still listed.
  EXPECT_EQ(sorted(db.column(workers_by_namespace_select(std::nullopt))), (Ids{"w1", "w3"}));
  EXPECT_EQ(db.column(workers_by_namespace_select("blue")), (Ids{"w2"}));
  EXPECT_EQ(db.rows(workers_by_namespace_select("blue"))[0].size(), 18u);
}

TEST_F(CatalogRecordsTest, AuditPurgeIsStrictPerNamespaceAndAccessAndNeverExceeds500) {
  // kAuditInsert leaves its VALUES list open, so each use must append the closing parenthesis.
  EXPECT_TRUE(db.exec(
      kAuditInsert + "('a1', 'blue', 999, 'read'), ('a2', 'blue', 999, 'write'), ('a3', 'blue', 1000, 'read'), "
      "('a4', 'red', 1, 'read'))"));
  // a3 sits exactly on the cut-off and a4 belongs to red, so neither is expired for blue.
  EXPECT_EQ(sorted(db.column(audit_log_expired_ids_select("blue", 1000, std::nullopt))), (Ids{"a1", "a2"}));
  EXPECT_EQ(db.column(audit_log_expired_ids_select("blue", 1000, "write")), (Ids{"a2"}));
  std::string values;
  // 501 rows is one more than the cap, the smallest number that shows it.
  for (int i = 0; i < 501; ++i) {
    values += std::string(i ? ", " : "") + "('b" + std::to_string(i) + "', 'green', 5, 'read')";
  }
  EXPECT_TRUE(db.exec(kAuditInsert + values + ")"));
  EXPECT_EQ(db.column(audit_log_expired_ids_select("green", 1000, std::nullopt)).size(), 500u);
}

}  // namespace
}  // namespace tarvon::sql
