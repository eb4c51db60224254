/*
 * Runs the periodic-task and metric reads against a SQLite test database and compares the first
 * column of the rows, a task name or a metric id. The fixture seeds tasks around one fixed moment,
 * so the edges of the due condition can be hit exactly. A last test looks only at the binds of a
 * PostgreSQL render.
 */
#include "core/sql/catalog_periodic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/test_db.h"
#include "core/testing/test_support.h"

namespace tarvon::sql {
namespace {

using testing_support::sorted;
using testing_support::SqliteTestDb;
using Names = std::vector<std::string>;

constexpr int64_t kPeriodicNow = 1700000000000;

// The test framework builds a new fixture for each test, so db and its seeded rows are set up
// afresh each time.
class CatalogPeriodicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // name, enabled, next_run, namespace
    periodic("due-now", true, kPeriodicNow, "NULL");
    // One millisecond past now, the nearest value that must not be due.
    periodic("due-later", true, kPeriodicNow + 1, "NULL");
    // Its time has passed, so only the enabled flag keeps it out of the due listing.
    periodic("disabled", false, kPeriodicNow - 1, "NULL");
    periodic("blue-due", true, kPeriodicNow - 100, "'blue'");
    periodic("red-due", true, kPeriodicNow - 100, "'red'");
  }

  // The ns argument is spliced in as SQL, so callers pass NULL bare and a name with its own
  // quotes.
  void periodic(const std::string& name, bool enabled, int64_t next_run, const std::string& ns) {
    EXPECT_TRUE(db.exec("INSERT INTO periodic_tasks (name, task_name, cron_expr, args, kwargs, queue, enabled, last_run, "
            "next_run, timezone, namespace) VALUES ('" + name + "', 'task', '* * * * *', NULL, NULL, 'q', " +
            (enabled ? "1" : "0") + ", NULL, " + std::to_string(next_run) + ", NULL, " + ns + ")"));
  }

  SqliteTestDb db{SqliteTestDb::Schema::Migrated};
};

TEST_F(CatalogPeriodicTest, ListingWithoutNamespaceSeesOnlyTheDefaultScope) {
  // Sorted before comparing because the statement sets no order.
  EXPECT_EQ(sorted(db.column(periodic_tasks_list_select(std::nullopt))), (Names{"disabled", "due-later", "due-now"}));
  EXPECT_EQ(db.column(periodic_tasks_list_select("blue")), (Names{"blue-due"}));
  EXPECT_TRUE(db.column(periodic_tasks_list_select("green")).empty());
  EXPECT_EQ(db.rows(periodic_tasks_list_select("blue"))[0].size(), 11u);
}

TEST_F(CatalogPeriodicTest, DueListingIncludesNowSkipsDisabledAndWithoutNamespaceCoversAll) {
  EXPECT_EQ(sorted(db.column(periodic_tasks_due_select(kPeriodicNow, std::nullopt))),
            (Names{"blue-due", "due-now", "red-due"}));
  EXPECT_EQ(db.column(periodic_tasks_due_select(kPeriodicNow, "red")), (Names{"red-due"}));
  // At now - 101 the earliest enabled tasks, due at now - 100, are still one millisecond away.
  EXPECT_TRUE(db.column(periodic_tasks_due_select(kPeriodicNow - 101, std::nullopt)).empty());
}

TEST_F(CatalogPeriodicTest, RecentMetricsComeNewestFirstWithTheirFilters) {
  EXPECT_TRUE(db.exec(
      "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, "
      "namespace) VALUES "
      "('a', 'send', 'j1', 1, 1, 1, 1000, NULL), ('b', 'send', 'j2', 1, 1, 0, 3000, 'blue'), "
      "('c', 'fetch', 'j3', 1, 1, 1, 2000, 'blue'), ('d', 'send', 'j4', 1, 1, 1, 999, NULL)"));
  // Row d at 999 misses the window by one while a at exactly 1000 is kept; the times 3000, 2000,
  // 1000 give b, c, a.
  EXPECT_EQ(db.column(task_metrics_recent_select(1000, std::nullopt, std::nullopt)), (Names{"b", "c", "a"}));
  EXPECT_EQ(db.column(task_metrics_recent_select(1000, "send", std::nullopt)), (Names{"b", "a"}));
  EXPECT_EQ(db.column(task_metrics_recent_select(1000, std::nullopt, "blue")), (Names{"b", "c"}));
  EXPECT_EQ(db.column(task_metrics_recent_select(1000, "send", "blue")), (Names{"b"}));
}

// Needs no fixture, as rendering alone yields the binds.
TEST(CatalogPeriodicBindsTest, RecentMetricsBindWindowTaskNamespaceInOrder) {
  const Rendered r = render(task_metrics_recent_select(1700000000001, "send", "blue"), Dialect::Postgres);
  EXPECT_EQ(r.binds, (std::vector<Bind>{Bind::int64(1700000000001), Bind::text("send"), Bind::text("blue")}));
  const Rendered due = render(periodic_tasks_due_select(1700000000001, "blue"), Dialect::Postgres);
  EXPECT_EQ(due.binds, (std::vector<Bind>{Bind::boolean(true), Bind::int64(1700000000001), Bind::text("blue")}));
}

}  // namespace
}  // namespace tarvon::sql
