/*
 * Runs topic_purge_bounds over a table of cursor rows and compares the whole returned map, so a
 * topic that should have no bound fails its case just as a wrong bound does.
 */
#include "core/sql/catalog_topics_purge.h"

#include <gtest/gtest.h>

namespace tarvon::sql {
namespace {

using Bounds = std::map<std::string, std::string>;

struct Case {
  const char* what;
  std::vector<TopicCursorRow> rows;
  Bounds want;
};

TEST(TopicPurgeBoundsTest, SmallestCursorPerTopicAndNoBoundWhileOneHasReadNothing) {
  // In the rows m9 and m10 the second byte decides, so m10 is the bound. Both NULL cases have a
  // cursor after the NULL, which must not bring the topic back.
  const Case cases[] = {
      {"no log subscriptions", {}, {}},
      {"one cursor", {{"t", "m5"}}, {{"t", "m5"}}},
      {"smallest of several", {{"t", "m7"}, {"t", "m3"}, {"t", "m5"}}, {{"t", "m3"}}},
      {"text order, not number order", {{"t", "m9"}, {"t", "m10"}}, {{"t", "m10"}}},
      {"shorter prefix is smaller", {{"t", "m1x"}, {"t", "m1"}}, {{"t", "m1"}}},
      {"bytes compare unsigned", {{"t", "\xc3\xa9"}, {"t", "z"}}, {{"t", "z"}}},
      {"a NULL cursor first", {{"t", std::nullopt}, {"t", "m1"}}, {}},
      {"a NULL cursor last", {{"t", "m1"}, {"t", std::nullopt}, {"t", "m0"}}, {}},
      {"topics are independent", {{"a", "m4"}, {"b", std::nullopt}, {"c", "m2"}, {"a", "m3"}},
       {{"a", "m3"}, {"c", "m2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(topic_purge_bounds(c.rows), c.want) << c.what;
}

}  // namespace
}  // namespace tarvon::sql
