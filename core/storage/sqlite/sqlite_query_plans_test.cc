// SQLite keeps no statistics here, so its choice of index follows from the
// statement's shape and the schema alone. Statements run on every enqueue or
// maintenance pass must reach the rows they want through an index that fits;
// one planned on a wide index (such as idx_jobs_namespace_status) walks every
// pending job of the namespace and slows the store as the backlog grows.
// These plans are those of a freshly migrated database, with a backlog in it
// so that a full walk would also be seen in the rows read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/testing/test_db.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_archive_listings.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/render.h"

namespace tarvon {
namespace {

using testing_support::SqliteTestDb;

std::string plan_of(SqliteTestDb& db, const sql::Select& s) {
  std::string plan;
  for (auto& row : db.rows("EXPLAIN QUERY PLAN " + sql::render(s, sql::Dialect::Sqlite).sql)) {
    if (!plan.empty()) plan += " / ";
    plan += row.back().value_or("");
  }
  return plan;
}

// A statement and the plan SQLite must choose for it.
struct PlanCase {
  const char* name;
  sql::Select statement;
  std::string plan;
};

void expect_plans(SqliteTestDb& db, const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) EXPECT_EQ(plan_of(db, c.statement), c.plan) << c.name;
}

TEST(SqliteQueryPlansTest, PerJobLookupsUseTheirOwnIndex) {
  SqliteTestDb db;
  auto list = list_migrations();
  ASSERT_TRUE(db.migrate(list));
  // Pending jobs in both scopes, some keyed, some debounced.
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                      "INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, namespace, unique_key, "
                      "debounce_key) SELECT 'j' || x, 't', x'00', x, x, CASE WHEN x % 2 = 0 THEN 'acme' END, "
                      "CASE WHEN x % 10 = 0 THEN 'u' || x END, CASE WHEN x % 10 = 5 THEN 'd' || x END FROM n"));

  expect_plans(db, {
      {"unique key, default scope", sql::jobs_by_unique_key_select("u10", std::nullopt),
       "SEARCH jobs USING INDEX idx_jobs_unique_key (<expr>=? AND <expr>=? AND unique_key=?)"},
      {"unique key, namespace", sql::jobs_by_unique_key_select("u10", std::string("acme")),
       "SEARCH jobs USING INDEX idx_jobs_unique_key (<expr>=? AND <expr>=? AND unique_key=?)"},
      {"debounce target, default scope", sql::jobs_debounce_target_select("d5", std::nullopt),
       "SEARCH jobs USING INDEX idx_jobs_debounce_pending (namespace=? AND debounce_key=? AND status=?) / "
       "USE TEMP B-TREE FOR ORDER BY"},
      {"debounce target, namespace", sql::jobs_debounce_target_select("d5", std::string("acme")),
       "SEARCH jobs USING INDEX idx_jobs_debounce_pending (namespace=? AND debounce_key=? AND status=?) / "
       "USE TEMP B-TREE FOR ORDER BY"},
      {"expired pending", sql::jobs_expired_pending_select(1000),
       "SEARCH jobs USING INDEX idx_jobs_expires_at (expires_at>? AND expires_at<?)"},
  });
}

// The counts by queue and by namespace read the wider index that starts
// with the same columns as the narrower one dropped beside it, which every
// claim and completion no longer writes: still a search on the same
// equalities, never a walk of the table.
TEST(SqliteQueryPlansTest, CountsReadTheWiderIndexOfTheSameLeadingColumns) {
  SqliteTestDb db;
  ASSERT_TRUE(db.migrate(list_migrations()));
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                      "INSERT INTO jobs (id, queue, task_name, payload, created_at, scheduled_at, namespace) "
                      "SELECT 'j' || x, 'q' || (x % 3), 't', x'00', x, x, CASE WHEN x % 2 = 0 THEN 'acme' END FROM n"));
  ASSERT_TRUE(db.exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, "
                      "completed_at, namespace) SELECT id, queue, task_name, payload, 2, created_at, scheduled_at, "
                      "created_at, namespace FROM jobs"));
  expect_plans(db, {
      {"live counts by queue and status", sql::jobs_queue_status_counts_select(std::nullopt),
       "SCAN jobs USING INDEX idx_jobs_task_ready"},
      {"live counts of one queue", sql::jobs_status_counts_select(std::string("q1"), std::nullopt),
       "SEARCH jobs USING INDEX idx_jobs_task_ready (queue=?)"},
      {"archived counts of a namespace", sql::archived_jobs_queue_status_counts_select(std::string("acme")),
       "SEARCH archived_jobs USING INDEX idx_archived_jobs_ns_completed (namespace=?) / USE TEMP B-TREE FOR GROUP BY"},
      {"archived status counts of a namespace", sql::archived_jobs_status_counts_select(std::nullopt, std::string("acme")),
       "SEARCH archived_jobs USING INDEX idx_archived_jobs_ns_completed (namespace=?) / USE TEMP B-TREE FOR GROUP BY"},
      {"archived rows of a namespace", sql::archived_jobs_namespace_count(std::string("acme")),
       "SEARCH archived_jobs USING COVERING INDEX idx_archived_jobs_ns_completed (namespace=?)"},
      {"archived rows of the default scope", sql::archived_jobs_namespace_count(std::nullopt),
       "SEARCH archived_jobs USING COVERING INDEX idx_archived_jobs_ns_completed (namespace=?)"},
  });
}

// The claim's select with jobs blocked on a dependency ahead of the
// runnable ones: a search of idx_jobs_ready on every equality, the blocked
// mark included, so no blocked job is read; oldest first in index order.
// Newest first sorts the jobs of each priority (the index holds due times
// ascending), among the runnable ones only.
TEST(SqliteQueryPlansTest, TheClaimReadsNoBlockedJob) {
  SqliteTestDb db;
  ASSERT_TRUE(db.migrate(list_migrations()));
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                      "INSERT INTO jobs (id, queue, task_name, payload, priority, created_at, scheduled_at, namespace, "
                      "has_deps, blocked) SELECT 'j' || x, 'q', 't', x'00', CASE WHEN x % 10 = 0 THEN 0 ELSE 10 END, "
                      "x, x, CASE WHEN x % 2 = 0 THEN 'acme' END, x % 10 <> 0, x % 10 <> 0 FROM n"));
  constexpr const char* kReady = "SEARCH jobs USING INDEX idx_jobs_ready (queue=? AND status=? AND namespace=? AND blocked=?)";
  expect_plans(db, {
      {"oldest first", sql::jobs_due_select("q", 5000, std::nullopt, false, 4), kReady},
      {"oldest first, namespace", sql::jobs_due_select("q", 5000, std::string("acme"), false, 4), kReady},
      {"newest first", sql::jobs_due_select("q", 5000, std::nullopt, true, 100),
       "SEARCH jobs USING INDEX idx_jobs_ready (queue=? AND status=? AND namespace=? AND blocked=?) / "
       "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"},
  });
}

// A claim that leaves a held task out, with 100,000 of that task's jobs
// due ahead of the runnable ones (at a higher priority, due earlier): it
// finds the queue's tasks by seeking idx_jobs_task_ready once per task (the
// held task's whole range is stepped over by the next seek), reads each
// task that may run within its own range, and reads the chosen jobs by key,
// so no held job is read one by one.
TEST(SqliteQueryPlansTest, AClaimLeavingATaskOutReadsNoneOfItsJobs) {
  SqliteTestDb db;
  ASSERT_TRUE(db.migrate(list_migrations()));
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
                      "INSERT INTO jobs (id, queue, task_name, payload, priority, created_at, scheduled_at, namespace) "
                      "SELECT 'h' || x, 'q', 'held', x'00', 10, x, x, CASE WHEN x % 2 = 0 THEN 'acme' END FROM n"));
  ASSERT_TRUE(db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) "
                      "INSERT INTO jobs (id, queue, task_name, payload, priority, created_at, scheduled_at, namespace) "
                      "SELECT 'r' || x, 'q', CASE WHEN x % 2 = 0 THEN 'runs' ELSE 'also' END, x'00', 0, 200000 + x, "
                      "200000 + x, CASE WHEN x % 4 < 2 THEN 'acme' END FROM n"));
  constexpr const char* kTasks =
      "SEARCH jobs USING COVERING INDEX idx_jobs_task_ready (queue=? AND status=? AND namespace=? AND blocked=?)";
  constexpr const char* kNextTask = "SEARCH jobs USING COVERING INDEX idx_jobs_task_ready (queue=? AND status=? AND "
                                    "namespace=? AND blocked=? AND task_name>?)";
  constexpr const char* kOneTask = "SEARCH jobs USING INDEX idx_jobs_task_ready (queue=? AND status=? AND namespace=? "
                                   "AND blocked=? AND task_name=?)";
  expect_plans(db, {
      {"first task", sql::jobs_ready_task_after_select("q", std::nullopt, std::nullopt), kTasks},
      {"first task, namespace", sql::jobs_ready_task_after_select("q", std::string("acme"), std::nullopt), kTasks},
      {"the task after the held one", sql::jobs_ready_task_after_select("q", std::nullopt, std::string("held")),
       kNextTask},
      {"one task, oldest first", sql::jobs_task_due_select("q", "runs", 300000, std::nullopt, false, 100), kOneTask},
      {"one task, namespace", sql::jobs_task_due_select("q", "runs", 300000, std::string("acme"), false, 100),
       kOneTask},
      {"one task, newest first", sql::jobs_task_due_select("q", "runs", 300000, std::nullopt, true, 100),
       std::string(kOneTask) + " / USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"},
      {"the chosen jobs", sql::jobs_due_by_ids_select({"r2", "r4", "r6"}, 300000, false),
       "SEARCH jobs USING INDEX sqlite_autoindex_jobs_1 (id=?) / USE TEMP B-TREE FOR ORDER BY"},
  });
  // The plain claim keeps its own index, in dispatch order without a sort.
  expect_plans(db, {{"plain claim", sql::jobs_due_select("q", 300000, std::nullopt, false, 4),
                     "SEARCH jobs USING INDEX idx_jobs_ready (queue=? AND status=? AND namespace=? AND blocked=?)"}});
  // What the statements read, run: the held task is found and passed in one
  // seek each, the runnable task's first jobs in dispatch order.
  EXPECT_EQ(db.column(sql::jobs_ready_task_after_select("q", std::nullopt, std::nullopt)),
            (std::vector<std::string>{"also"}));
  EXPECT_EQ(db.column(sql::jobs_ready_task_after_select("q", std::nullopt, std::string("also"))),
            (std::vector<std::string>{"held"}));
  EXPECT_EQ(db.column(sql::jobs_ready_task_after_select("q", std::nullopt, std::string("held"))),
            (std::vector<std::string>{"runs"}));
  EXPECT_TRUE(db.column(sql::jobs_ready_task_after_select("q", std::nullopt, std::string("runs"))).empty());
  EXPECT_EQ(db.column(sql::jobs_task_due_select("q", "runs", 300000, std::nullopt, false, 3)),
            (std::vector<std::string>{"r2", "r6", "r10"}));
}

}  // namespace
}  // namespace tarvon
