/*
 * Checks the dead-letter statements in two ways: the plain tests compare rendered SQL and binds,
 * and the fixture tests run the statements against a database table. The fixture tests insert
 * entries that sit on or just beside a boundary, then compare the ids that come back. Several
 * steps rely on rows left by the steps before them, so their order matters.
 */
#include "core/sql/catalog_dead_letter.h"

#include <gtest/gtest.h>

#include "core/sql/catalog_dead_letter_maintenance.h"
#include "core/testing/test_db.h"
#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

TEST(CatalogDeadLetterTest, SelectListShapes) {
  EXPECT_EQ(dead_letter_summary_select_columns().size(), 16u);
  EXPECT_EQ(dead_letter_select_columns().size(), 19u);
  EXPECT_EQ(dead_letter_full_select_columns().size(), 22u);
  const std::string summary = render_fragment(dead_letter_summary_select_columns(), Dialect::Sqlite).sql;
  for (const char* absent : {"payload", "topic", "subscription_name", "shed", "job_metadata", "enqueued_by"}) {
    // The backticks make the search match a whole quoted column name rather than part of a longer
    // one.
    EXPECT_EQ(summary.find(std::string("`") + absent + "`"), std::string::npos) << absent;
  }
  // Pins the tail of the list: the two columns that the summary lacks must stay last, in this
  // order.
  EXPECT_TRUE(render_fragment(dead_letter_select_columns(), Dialect::Sqlite)
                  .sql.ends_with("`dead_letter`.`origin_job_id`, `dead_letter`.`job_metadata`, "
                                 "`dead_letter`.`enqueued_by`"));
}

TEST(CatalogDeadLetterTest, AutoRetryBindsInConditionOrder) {
  const Rendered pg =
      render(dead_letter_auto_retry_select(1000, 3, {"q1", "q2"}, std::string("acme"), 50), Dialect::Postgres);
  // PostgreSQL takes the whole queue list as one array bind, which is why the limit is $6 and not
  // $7.
  EXPECT_EQ(pg.binds, (std::vector<Bind>{Bind::int64(1000), Bind::int32(3), Bind::text_array({"q1", "q2"}),
                                         Bind::boolean(false), Bind::text("acme"), Bind::int64(50)}));
  EXPECT_NE(pg.sql.find(" ORDER BY \"dead_letter\".\"failed_at\" ASC, \"dead_letter\".\"id\" ASC LIMIT $6"),
            std::string::npos)
      << pg.sql;
  const Rendered lite = render(dead_letter_auto_retry_select(1000, 3, {}, std::nullopt, 50), Dialect::Sqlite);
  // An empty queue list renders as the constant 1=0 and a missing namespace as IS NULL; neither
  // adds a bind.
  EXPECT_NE(lite.sql.find(" AND (1=0)) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` IS NULL))"),
            std::string::npos)
      << lite.sql;
}

class CatalogDeadLetterDbTest : public testing_support::CatalogTableTest {
 protected:
  // The column string names the values in the order that entry passes them; topic comes last
  // because entry appends it to every row.
  CatalogDeadLetterDbTest()
      : CatalogTableTest(dead_letter_full_select_columns(),
                         "id, queue, task_name, failed_at, result_ttl_ms, namespace, dlq_retry_count, shed, "
                         "subscription_name, topic") {}

  // Every entry of topic "tp".
  void entry(const std::string& id, const std::string& values) { row(id, values + ", 'tp'"); }
};

// Three entries share failed_at 500, so a page boundary falls inside the tie and only the id part
// of the cursor can separate them.
TEST_F(CatalogDeadLetterDbTest, ListingsFilterByOptionalNamespaceAndKeysetKeepsTies) {
  entry("d1", "'q', 't', 500, NULL, NULL, 0, 0, NULL");
  entry("d2", "'q', 't', 500, NULL, 'acme', 0, 0, NULL");
  entry("d3", "'q', 'u', 500, NULL, NULL, 0, 0, NULL");
  entry("d0", "'r', 't', 100, NULL, NULL, 0, 0, NULL");
  EXPECT_EQ(db_.run(dead_letter_page_select(std::nullopt, 10, 0)), 4);  // every namespace
  EXPECT_EQ(db_.column(dead_letter_page_select(std::string("acme"), 10, 0)), (std::vector<std::string>{"d2"}));
  // Task "t" has three entries across all namespaces, so an offset of 2 leaves one.
  EXPECT_EQ(db_.column(dead_letter_by_task_select("t", std::nullopt, 10, 2)).size(), 1u);

  std::vector<std::string> seen;
  DeadLetterKeysetFilters f;
  // Page one yields d3 and d2, the cursor (500, "d2") then yields d1 and d0, and the third read is
  // empty and ends the loop. The bound of four stops a cursor that fails to advance.
  for (int page = 0; page < 4; ++page) {
    std::vector<std::pair<int64_t, std::string>> rows;
    db_.run(dead_letter_keyset_select(f, 2), [&rows](const RowView& row) {
      rows.emplace_back(*row.int64_at(6), *row.text_at(0));  // failed_at is the 7th summary column
    });
    if (rows.empty()) break;
    for (const auto& r : rows) seen.push_back(r.second);
    f.after = KeysetCursor{rows.back().first, rows.back().second};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d3", "d2", "d1", "d0"}));
  // Clears the cursor too; left at (100, "d0") it would exclude every row.
  f = {};
  f.queue = "q";
  f.task_name = "t";
  // d3 fails the task filter and d0 the queue filter.
  EXPECT_EQ(db_.column(dead_letter_keyset_select(f, 10)), (std::vector<std::string>{"d2", "d1"}));
}

// Each rejected entry breaks a single condition, so a failure points at one term. "named" is the
// oldest, so it would come first if the default scope let it in.
TEST_F(CatalogDeadLetterDbTest, AutoRetryTakesDueUnshedEntriesOfTheExactScope) {
  entry("due", "'q', 't', 100, NULL, NULL, 0, 0, NULL");
  entry("late", "'q', 't', 2000, NULL, NULL, 0, 0, NULL");
  entry("shed", "'q', 't', 100, NULL, NULL, 0, 1, NULL");
  entry("spent", "'q', 't', 100, NULL, NULL, 3, 0, NULL");
  entry("other-queue", "'r', 't', 100, NULL, NULL, 0, 0, NULL");
  entry("named", "'q', 't', 50, NULL, 'acme', 0, 0, NULL");
  entry("edge", "'q', 't', 1000, NULL, NULL, 2, 0, NULL");  // failed exactly at the cutoff
  EXPECT_EQ(db_.column(dead_letter_auto_retry_select(1000, 3, {"q"}, std::nullopt, 50)),
            (std::vector<std::string>{"due", "edge"}));
  EXPECT_EQ(db_.column(dead_letter_auto_retry_select(1000, 3, {"q"}, std::string("acme"), 50)),
            (std::vector<std::string>{"named"}));
  EXPECT_TRUE(db_.column(dead_letter_auto_retry_select(1000, 3, {}, std::nullopt, 50)).empty());
}

// "old-with-ttl" failed long before the cutoff of 1000, yet the first pass must leave it to the
// second.
TEST_F(CatalogDeadLetterDbTest, RetentionPassesAreDisjointAndStrict) {
  entry("old", "'q', 't', 999, NULL, NULL, 0, 0, NULL");
  entry("edge", "'q', 't', 1000, NULL, NULL, 0, 0, NULL");
  entry("old-with-ttl", "'q', 't', 10, 100, NULL, 0, 0, NULL");  // lifetime ends at 110
  entry("ttl-edge", "'q', 't', 4900, 100, 'acme', 0, 0, NULL");  // lifetime ends exactly at now
  EXPECT_EQ(db_.column(dead_letter_purge_before_ids_select(1000)), (std::vector<std::string>{"old"}));
  EXPECT_EQ(db_.count(dead_letter_count_before_select(1000)), 1);
  // 10 + 100 = 110 is before 5000, while 4900 + 100 = 5000 is not.
  EXPECT_EQ(db_.column(dead_letter_purge_expired_ids_select(5000)), (std::vector<std::string>{"old-with-ttl"}));
  EXPECT_EQ(db_.count(dead_letter_count_expired_select(5000)), 1);
  // The administrative purge looks at age alone, so the entry with a lifetime is picked as well.
  EXPECT_EQ(db_.column(dead_letter_purge_ids_select(1000, std::nullopt)),
            (std::vector<std::string>{"old", "old-with-ttl"}));
  EXPECT_TRUE(db_.column(dead_letter_purge_ids_select(1000, std::string("acme"))).empty());
}

// "b" is inserted before "a" with the same failed_at, so insertion order can't pass for id order.
TEST_F(CatalogDeadLetterDbTest, TrimCountAndDeletesStayInTheirScope) {
  entry("b", "'q', 't', 50, NULL, NULL, 0, 0, 'sub'");
  entry("a", "'q', 't', 50, NULL, NULL, 0, 0, 'sub'");
  entry("c", "'q', 'u', 10, NULL, NULL, 0, 0, NULL");
  entry("named", "'q', 't', 1, NULL, 'acme', 0, 0, NULL");
  EXPECT_EQ(db_.count(dead_letter_count_select(std::nullopt)), 3);
  // "c" failed at 10 and goes first; the tie at 50 is settled by id, which leaves "b" out. "named"
  // is older still but outside the scope.
  EXPECT_EQ(db_.column(dead_letter_trim_ids_select(std::nullopt, 2)), (std::vector<std::string>{"c", "a"}));
  // "a" and "b" share one pair of topic and subscription, and "c" has no subscription, so a single
  // group remains.
  EXPECT_EQ(db_.run(dead_letter_subscription_counts_select()), 1);

  db_.run(dead_letter_delete_one("named", std::nullopt));  // optional filter: any namespace
  EXPECT_EQ(db_.changes(), 1);
  db_.run(dead_letter_delete_one("a", std::string("acme")));
  EXPECT_EQ(db_.changes(), 0);
  // Empty because the only "acme" entry was deleted above.
  EXPECT_TRUE(db_.column(dead_letter_by_task_ids_select("t", std::string("acme"))).empty());
  EXPECT_EQ(db_.column(dead_letter_by_task_ids_select("u", std::nullopt)), (std::vector<std::string>{"c"}));
  // An id that isn't there is no error; it just doesn't count among the changes.
  db_.run(dead_letter_delete_by_ids({"a", "c", "missing"}));
  EXPECT_EQ(db_.changes(), 2);
  db_.run(dead_letter_delete_by_id("b"));
  EXPECT_EQ(db_.changes(), 1);
  EXPECT_EQ(db_.count(dead_letter_count_select(std::nullopt)), 0);
}

TEST_F(CatalogDeadLetterDbTest, ByIdReadsTheFullEntry) {
  entry("d1", "'q', 't', 500, 60, NULL, 2, 0, NULL");
  // Fills columns that the fixture's insert doesn't name, leaving metadata and job_metadata NULL
  // to check that they decode as absent.
  EXPECT_TRUE(db_.exec("UPDATE dead_letter SET original_job_id = 'j1', payload = X'00FF', error = 'boom', retry_count = 4, "
           "priority = 7, max_retries = 5, timeout_ms = 30000, origin_job_id = 'j0', enqueued_by = 'api' "
           "WHERE id = 'd1'"));
  int rows = db_.run(dead_letter_by_id_select("d1"), [](const RowView& row) {
    auto e = dead_letter_entry_from_select_row(row);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->id, "d1");
    EXPECT_EQ(e->original_job_id, "j1");
    // The explicit length is needed because the payload starts with a zero byte, where a plain
    // literal would end.
    EXPECT_EQ(e->payload, std::string("\x00\xff", 2));
    EXPECT_EQ(e->error, "boom");
    EXPECT_EQ(e->retry_count, 4);
    EXPECT_EQ(e->failed_at, 500);
    EXPECT_FALSE(e->metadata.has_value());
    EXPECT_EQ(e->priority, 7);
    EXPECT_EQ(e->max_retries, 5);
    EXPECT_EQ(e->timeout_ms, 30000);
    EXPECT_EQ(e->result_ttl_ms, 60);
    EXPECT_FALSE(e->ns.has_value());
    EXPECT_EQ(e->dlq_retry_count, 2);
    EXPECT_EQ(e->origin_job_id, "j0");
    EXPECT_FALSE(e->job_metadata.has_value());
    EXPECT_EQ(e->enqueued_by, "api");
  });
  // Proves that the callback ran; without a row, none of its expectations would be checked.
  EXPECT_EQ(rows, 1);
  // A summary row has 16 columns, so the 19-column decoder must return an error rather than
  // misplace fields.
  db_.run(dead_letter_page_select(std::nullopt, 1, 0),
          [](const RowView& row) { EXPECT_FALSE(dead_letter_entry_from_select_row(row).has_value()); });
  EXPECT_EQ(db_.run(dead_letter_by_id_select("nope")), 0);
}

}  // namespace
}  // namespace tarvon::sql
