/*
 * Runs the topic statements against a migrated SQLite database and checks which rows come back;
 * one test renders for PostgreSQL instead and looks only at the binds and a piece of the text.
 * Each test fills the tables through the fixture's insert helpers or plain SQL, then reads through
 * the statement under test. Where a statement promises no order, the rows are sorted before they
 * are compared, or only their number is checked.
 */
#include "core/sql/catalog_topics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/testing/test_db.h"

namespace tarvon::sql {
namespace {

using testing_support::SqliteTestDb;
using Rows = testing_support::TextRows;
using Ids = std::vector<std::string>;

// A fixed time passed to the statements as now, so that the limits of leases and expiries can be
// tested to the exact value.
constexpr int64_t kNow = 1700000000000;

// Holds a database of its own for each test, so rows never carry over from one test to the next.
class CatalogTopicsTest : public ::testing::Test {
 protected:
  // expires_at is pasted in as SQL text: the default is the keyword NULL, and a time is passed as
  // its digits.
  void message(const std::string& id, const std::string& topic, int64_t created_at, const char* expires_at = "NULL") {
    EXPECT_TRUE(db.exec("INSERT INTO topic_messages (id, topic, payload, metadata, notes, created_at, expires_at) VALUES ('" +
            id + "', '" + topic + "', x'00', NULL, NULL, " +
            std::to_string(created_at) + ", " + expires_at + ")"));
  }

  // The topic is fixed to orders, so a delivery belongs to a message of that topic. The message
  // row itself need not exist for the tests that read only deliveries.
  void delivery(const std::string& sub, const std::string& id, bool acked, int64_t lease_expires_at) {
    EXPECT_TRUE(db.exec("INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, attempts, "
            "lease_expires_at, delivered_at) VALUES ('orders', '" + sub + "', '" + id + "', " + (acked ? "1" : "0") +
            ", 1, " + std::to_string(lease_expires_at) + ", 0)"));
  }

  // cursor is SQL text as well, so a caller brings the quotes of a string value along, as in
  // "'m7'"; without an argument the subscription has acknowledged nothing.
  void subscription(const std::string& topic, const std::string& name, const std::string& mode, bool active,
                    int64_t created_at, const char* cursor = "NULL") {
    EXPECT_TRUE(db.exec("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, durable, "
            "owner_worker_id, created_at, priority, max_retries, timeout_ms, mode, cursor) VALUES ('" +
            topic + "', '" + name + "', 'task', 'q', " +
            (active ? "1" : "0") + ", 1, NULL, " + std::to_string(created_at) + ", 0, 3, NULL, '" + mode + "', " +
            cursor + ")"));
  }

  SqliteTestDb db{SqliteTestDb::Schema::Migrated};
};

TEST_F(CatalogTopicsTest, LeaseTakesUndeliveredAndRunOutLeasesInIdOrder) {
  for (const char* id : {"m1", "m2", "m3", "m4"}) message(id, "orders", kNow - 10);
  message("m0", "other", kNow - 10);
  delivery("audit", "m1", true, kNow - 5000);  // acknowledged: never again
  delivery("audit", "m2", false, kNow);         // lease ends exactly now: leasable
  delivery("audit", "m3", false, kNow + 1);     // still leased
  delivery("mail", "m4", true, kNow + 9999);    // another subscription's row does not matter
  // m1 is acknowledged and the lease of m3 ends one past now, so both stay out. m2 ends exactly at
  // now, m4 has only a row of mail, and m0 belongs to another topic.
  EXPECT_EQ(db.column(topic_messages_lease_select("orders", "audit", kNow, 10)), (Ids{"m2", "m4"}));
  EXPECT_EQ(db.column(topic_messages_lease_select("orders", "audit", kNow, 1)), (Ids{"m2"}));
  // For mail the rows of audit do not join, so m1 to m3 count as undelivered, even m1, which audit
  // acknowledged. m4 is acknowledged by mail itself.
  EXPECT_EQ(db.column(topic_messages_lease_select("orders", "mail", kNow, 10)), (Ids{"m1", "m2", "m3"}));
}

TEST_F(CatalogTopicsTest, LeaseBindsTheSubscriptionFirst) {
  const Rendered pg = render(topic_messages_lease_select("orders", "audit", kNow, 10), Dialect::Postgres);
  // The indexing below needs all five binds, so a different count ends the test.
  ASSERT_EQ(pg.binds.size(), 5u);
  // The subscription comes before the topic because it stands in the join's ON condition, which
  // precedes the WHERE. The hand-written PostgreSQL lease text numbers its markers in the same
  // order.
  EXPECT_EQ(pg.binds[0], Bind::text("audit"));
  EXPECT_EQ(pg.binds[1], Bind::text("orders"));
  EXPECT_EQ(pg.binds[2], Bind::boolean(false));
  EXPECT_EQ(pg.binds[3], Bind::int64(kNow));
  EXPECT_EQ(pg.binds[4], Bind::int64(10));
  EXPECT_NE(pg.sql.find("(\"topic_deliveries\".\"subscription_name\" = $1)"), std::string::npos) << pg.sql;
}

TEST_F(CatalogTopicsTest, ReadAfterCursorExcludesTheCursorAndPurgeUpToIncludesTheBound) {
  for (const char* id : {"m1", "m2", "m3"}) message(id, "orders", kNow);
  message("m9", "other", kNow);
  EXPECT_EQ(db.column(topic_messages_after_cursor_select("orders", std::nullopt, 10)), (Ids{"m1", "m2", "m3"}));
  EXPECT_EQ(db.column(topic_messages_after_cursor_select("orders", "m1", 10)), (Ids{"m2", "m3"}));
  EXPECT_EQ(db.column(topic_messages_after_cursor_select("orders", "m1", 1)), (Ids{"m2"}));
  // This read promises no order, so the ids are sorted before the comparison.
  Ids upto = db.column(topic_messages_ids_upto_select("orders", "m2", 10));
  std::sort(upto.begin(), upto.end());
  EXPECT_EQ(upto, (Ids{"m1", "m2"}));
  EXPECT_EQ(db.column(topic_messages_oldest_ids_select("orders", 2)), (Ids{"m1", "m2"}));
}

TEST_F(CatalogTopicsTest, BacklogCountsAfterTheCursorAndIsZeroForAnEmptyTopic) {
  message("m1", "orders", 5000);
  message("m2", "orders", 7000);
  message("m3", "orders", 6000);
  EXPECT_EQ(db.rows(topic_messages_backlog_select("orders", std::nullopt)), (Rows{{"3", "5000"}}));
  // After m1 the oldest creation time is 6000, that of m3, although m2 has the smaller id: the
  // minimum is taken over created_at and not from the first id.
  EXPECT_EQ(db.rows(topic_messages_backlog_select("orders", "m1")), (Rows{{"2", "6000"}}));
  // An aggregate without grouping returns one row even when nothing matches, here a count of 0 and
  // a NULL minimum.
  EXPECT_EQ(db.rows(topic_messages_backlog_select("empty", std::nullopt)), (Rows{{"0", "NULL"}}));
}

TEST_F(CatalogTopicsTest, ExpiryIsInclusiveAndNeverForMessagesWithoutExpiry) {
  message("m1", "orders", 1, std::to_string(kNow).c_str());
  message("m2", "orders", 1, std::to_string(kNow + 1).c_str());
  message("m3", "orders", 1);
  message("m4", "other", 1, std::to_string(kNow - 1).c_str());
  // No topic is passed, so the expired m4 of the other topic comes back too. m1 expires exactly at
  // now and counts; m2 has one millisecond left.
  Ids expired = db.column(topic_messages_expired_ids_select(kNow, 10));
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (Ids{"m1", "m4"}));
  // With a limit of 1 either expired id may come back, so only the number of rows is checked.
  EXPECT_EQ(db.column(topic_messages_expired_ids_select(kNow, 1)).size(), 1u);
}

TEST_F(CatalogTopicsTest, AckedCountsGroupByMessageAndLeaveOutMessagesWithoutRows) {
  delivery("audit", "m1", true, 0);
  delivery("mail", "m1", true, 0);
  delivery("audit", "m2", true, 0);
  delivery("mail", "m2", false, 0);
  delivery("audit", "m4", true, 0);  // not asked for
  // m2 counts 1 because its mail row is not acknowledged; m3 is asked for but has no rows, so it
  // is absent and not listed with 0.
  Rows rows = db.rows(topic_deliveries_acked_counts_select("orders", {"m1", "m2", "m3"}, true));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Rows{{"m1", "2"}, {"m2", "1"}}));
  // An empty id list matches no message, and so gives no groups.
  EXPECT_TRUE(db.rows(topic_deliveries_acked_counts_select("orders", {}, true)).empty());
}

TEST_F(CatalogTopicsTest, DeliveryPairsAreDistinct) {
  delivery("audit", "m1", true, 0);
  delivery("audit", "m2", false, 0);
  delivery("mail", "m1", false, 0);
  // audit holds two delivery rows but must show up as a single pair.
  Rows rows = db.rows(topic_deliveries_subscription_pairs_select());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Rows{{"orders", "audit"}, {"orders", "mail"}}));
}

TEST_F(CatalogTopicsTest, LogSubscriptionReadsNeverMatchAFanoutOfTheSameName) {
  subscription("orders", "audit", "fanout", true, 1);
  subscription("orders", "ledger", "log", true, 2);
  subscription("other", "ledger", "log", true, 3, "'m7'");
  // A row for audit does exist, so the empty results here come from the mode test alone.
  EXPECT_TRUE(db.rows(topic_subscriptions_log_clock_select("orders", "audit")).empty());
  EXPECT_TRUE(db.rows(topic_subscriptions_cursor_select("orders", "audit")).empty());
  // SQLite runs inside this process, so the time the statement reads must lie between two readings
  // taken around it.
  const int64_t before = now_unix_ms();
  Rows clock = db.rows(topic_subscriptions_log_clock_select("orders", "ledger"));
  const int64_t after = now_unix_ms();
  ASSERT_EQ(clock.size(), 1u);
  EXPECT_EQ(clock[0][0], "ledger");
  EXPECT_GE(std::stoll(clock[0][1]), before);
  EXPECT_LE(std::stoll(clock[0][1]), after);
  // One row with a NULL cursor means the subscription exists but has acknowledged nothing, unlike
  // the empty result for audit above.
  EXPECT_EQ(db.rows(topic_subscriptions_cursor_select("orders", "ledger")), (Rows{{"NULL"}}));
  EXPECT_EQ(db.rows(topic_subscriptions_cursor_select("other", "ledger")), (Rows{{"m7"}}));
  Rows positions = db.rows(topic_subscriptions_log_positions_select());
  std::sort(positions.begin(), positions.end());
  EXPECT_EQ(positions, (Rows{{"orders", "ledger", "NULL"}, {"other", "ledger", "m7"}}));
  EXPECT_EQ(db.rows(topic_subscriptions_log_names_select()).size(), 2u);
  EXPECT_EQ(db.rows(topic_subscriptions_log_cursors_select()).size(), 2u);
  EXPECT_EQ(db.rows(topic_subscriptions_list_select()).size(), 3u);
}

TEST_F(CatalogTopicsTest, ActiveSubscriptionsComeOldestFirstThenByName) {
  subscription("orders", "zeta", "fanout", true, 10);
  subscription("orders", "alpha", "fanout", true, 10);
  subscription("orders", "early", "fanout", true, 5);
  subscription("orders", "paused", "fanout", false, 1);
  subscription("other", "beta", "fanout", true, 1);
  // paused is the oldest but inactive, and beta belongs to another topic. zeta and alpha share the
  // time 10 and were inserted in reverse, so only the tie-break by name puts alpha first.
  Rows rows = db.rows(topic_subscriptions_active_select("orders"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "early");
  EXPECT_EQ(rows[1][1], "alpha");
  EXPECT_EQ(rows[2][1], "zeta");
  // The whole entry is selected, 13 columns, and not just the names.
  EXPECT_EQ(rows[0].size(), 13u);
}

TEST_F(CatalogTopicsTest, TopicsByName) {
  EXPECT_TRUE(db.exec(
      "INSERT INTO topics (name, mode, retention_ms, created_at) VALUES ('orders', 'log', 60000, 1), "
      "('events', 'fanout', NULL, 2)"));
  EXPECT_EQ(db.rows(topics_by_name_select("orders")), (Rows{{"orders", "log", "60000", "1"}}));
  EXPECT_TRUE(db.rows(topics_by_name_select("missing")).empty());
  EXPECT_EQ(db.rows(topics_list_select()).size(), 2u);
}

}  // namespace
}  // namespace tarvon::sql
