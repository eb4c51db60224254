/*
 * Loads rows whose mode texts differ from "log" by case, by a trailing space or entirely, converts
 * them in one call and compares each result with the row at the same index.
 */
#include "core/storage/topic_rows.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(TopicRowsTest, OnlyExactLowerCaseLogIsALogTopic) {
  struct Case {
    std::string mode;
    TopicMode expected;
  };
  const Case cases[] = {{"log", TopicMode::Log},      {"fanout", TopicMode::Fanout}, {"LOG", TopicMode::Fanout},
                        {"", TopicMode::Fanout},      {"log ", TopicMode::Fanout}};
  std::vector<TopicRow> rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    TopicRow row;
    row.first = "t" + std::to_string(i);
    row.second.mode = cases[i].mode;
    // Odd indices carry a retention (1000 for i = 1, 3000 for i = 3) and even ones none, so both a
    // present and an absent value must come through the conversion.
    row.second.retention_ms = i % 2 ? std::optional<int64_t>(1000 * static_cast<int64_t>(i)) : std::nullopt;
    row.second.created_at = 1700000000000 + static_cast<int64_t>(i);
    rows.push_back(row);
  }
  auto topics = convert_topic_rows(rows);
  ASSERT_EQ(topics.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(topics[i].mode, cases[i].expected) << "mode '" << cases[i].mode << "'";
    EXPECT_EQ(topics[i].name, rows[i].first);
    EXPECT_EQ(topics[i].retention_ms, rows[i].second.retention_ms);
    EXPECT_EQ(topics[i].created_at, rows[i].second.created_at);
  }
  EXPECT_TRUE(convert_topic_rows({}).empty());
}

}  // namespace
}  // namespace tarvon
