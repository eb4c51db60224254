/*
 * Renders the reap statement for SQLite, without and with live workers, and checks the exact SQL
 * text together with the number of binds and the first and last of them.
 */
#include "core/sql/catalog_topics_reap.h"

#include <gtest/gtest.h>

#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

TEST(TopicSubscriptionsEphemeralReap, OnlyEphemeralOwnedOldSubscriptionsOfGoneOwners) {
  struct Case {
    IdList live;
    Dialect dialect;
    const char* sql;
    size_t binds;
  };
  // An empty live list becomes 1=1 and binds nothing, which leaves the flag and the cutoff: 2
  // binds. Two live ids add two markers: 1 + 2 + 1 = 4.
  const Case cases[] = {
      {{},
       Dialect::Sqlite,
       "DELETE FROM `topic_subscriptions` WHERE ((((`topic_subscriptions`.`durable` = ?) AND "
       "(`topic_subscriptions`.`owner_worker_id` IS NOT NULL)) AND (1=1)) AND (`topic_subscriptions`.`created_at` < ?))",
       2},
      {{"w1", "w2"},
       Dialect::Sqlite,
       "DELETE FROM `topic_subscriptions` WHERE ((((`topic_subscriptions`.`durable` = ?) AND "
       "(`topic_subscriptions`.`owner_worker_id` IS NOT NULL)) AND (`topic_subscriptions`.`owner_worker_id` NOT IN "
       "(?, ?))) AND (`topic_subscriptions`.`created_at` < ?))",
       4},
  };
  for (const Case& c : cases) {
    const Rendered r = render(topic_subscriptions_ephemeral_reap_delete(c.live, 5000), c.dialect);
    EXPECT_EQ(r.sql, c.sql);
    // Stops the test here on a mismatch, since front() and back() need a non-empty vector.
    ASSERT_EQ(r.binds.size(), c.binds);
    EXPECT_EQ(r.binds.front(), Bind::boolean(false));
    EXPECT_EQ(r.binds.back(), Bind::int64(5000));
  }
}

}  // namespace
}  // namespace tarvon::sql
