/*
 * Checks that a serialized retention document reads back equal, that array forms and unknown
 * members are accepted, and that broken documents fail as JSON errors with the expected opening
 * words. It also checks the setting key with and without a namespace.
 */
#include "core/records/retention_doc.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(RetentionDocTest, PublishedDocumentsReadBack) {
  // The absent second window and the -4 must both survive the round trip; reading does not turn
  // negative windows into absent ones.
  EffectiveRetention e{true, false, "ns", 1234, RetentionWindows{1, std::nullopt, 3, -4, 5}};
  auto back = read_effective_retention(e.serialize());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
  // Array forms, unknown members and empty windows.
  auto arr = read_effective_retention(R"([false,true,"x",7,[1,2]])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(*arr, (EffectiveRetention{false, true, "x", 7, RetentionWindows{1, 2, std::nullopt, std::nullopt, std::nullopt}}));
  // The unknown members zz and, inside windows, q are skipped together with their values, so all
  // five windows stay absent.
  auto extra = read_effective_retention(
      R"( {"zz":[{"a":1}],"enabled":true,"defaulted":true,"namespace":"n","reported_at":-1,"windows":{"q":1}} )");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->windows, RetentionWindows{});
}

TEST(RetentionDocTest, BrokenDocumentsAreJsonErrors) {
  struct Case {
    const char* doc;
    const char* starts;
  };
  // The repeated `enabled` is reported although other required members are missing too, because
  // the repeat stops the reading before absence is checked.
  for (const Case& c : {
           Case{R"({"enabled":true,"defaulted":true,"namespace":"n","windows":{}})", "missing field `reported_at`"},
           Case{R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
           Case{R"({"enabled":true,"defaulted":true,"namespace":"n","reported_at":1.5,"windows":{}})",
                "invalid type"},
           Case{R"({"enabled":true,"defaulted":true,"namespace":"n","reported_at":1,"windows":{}} x)",
                "trailing characters"},
           Case{R"({"enabled":true,"defaulted":true,"namespace":"n","reported_at":1,)"
                R"("windows":{"task_logs_ttl_ms":1,"task_logs_ttl_ms":2}})",
                "duplicate field `task_logs_ttl_ms`"},
       }) {
    auto r = read_effective_retention(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
    // A match at position 0 makes this a prefix test, leaving the rest of the error text free.
    EXPECT_EQ(r.error().text().rfind(c.starts, 0), 0u) << r.error().text();
  }
}

TEST(RetentionDocTest, KeyNamesTheNamespaceOrDefault) {
  EXPECT_EQ(effective_retention_key(std::nullopt), "retention:effective:default");
  EXPECT_EQ(effective_retention_key("eu"), "retention:effective:eu");
}

}  // namespace
}  // namespace tarvon
