/*
 * Runs tables of input texts through the quota and rate readers and compares each outcome. The
 * first test covers reading alone, where a negative limit still passes; the second goes through
 * parse_namespace_quota, which also validates and reports config errors; the third calls
 * parse_rate_limit directly. In the first two, failure rows check the message text, so rewording a
 * message breaks them.
 */
#include "core/records/quota.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using testing_docs::expect_json_failure;

// Leaves every field after the first two absent, so comparing with it also proves that nothing
// else was filled in.
NamespaceQuota quota(std::optional<int64_t> pending, OnExcess on_excess = OnExcess::Reject) {
  NamespaceQuota q;
  q.max_pending = pending;
  q.on_excess = on_excess;
  return q;
}

TEST(NamespaceQuotaTest, ReadsUnderTheRecordRules) {
  // Positional, in member order: 2 is max_running, 1000 max_archived_rows and 10 max_dead_rows.
  // The array form of the document uses the same order.
  NamespaceQuota full{5, OnExcess::Drop, "100/s", 2, 1000, 10};
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: reads as `want`
    NamespaceQuota want;
  };
  // The first eight rows read, the last eight fail. Limits must be JSON integers within int64_t:
  // 1.0 fails despite its whole value, and 9223372036854775808 is one past the maximum. An array
  // may stop early but not hold a seventh value, while an unknown object key such as `other` is
  // skipped.
  const Case cases[] = {
      {"empty object", "{}", "", NamespaceQuota{}},
      {"empty array", "[]", "", NamespaceQuota{}},
      {"short array", R"([5,"drop"])", "", quota(5, OnExcess::Drop)},
      {"full array", R"([5,"drop","100/s",2,1000,10])", "", full},
      {"full object",
       R"({"max_pending":5,"on_excess":"drop","enqueue_rate":"100/s","max_running":2,"max_archived_rows":1000,)"
       R"("max_dead_rows":10,"other":{"x":[1]}})",
       "", full},
      {"null limit", R"({"max_pending":null})", "", NamespaceQuota{}},
      {"negative read unvalidated", R"({"max_pending":-1})", "", quota(-1)},
      {"object form of the word", R"({"on_excess":{"drop":null}})", "", quota(std::nullopt, OnExcess::Drop)},
      {"seven values", R"([5,"drop","100/s",2,1000,10,1])", "", {}},
      {"float limit", R"({"max_pending":1.0})", "", {}},
      {"limit too wide", R"({"max_dead_rows":9223372036854775808})", "", {}},
      {"capitalised word", R"({"on_excess":"Drop"})", "", {}},
      {"null word", R"({"on_excess":null})", "", {}},
      {"numeric rate", R"({"enqueue_rate":100})", "", {}},
      {"duplicate", R"({"max_pending":1,"max_pending":2})", "", {}},
      {"not a record", "5", "", {}},
  };
  // Matched to `cases` by position, an empty text meaning the document must read. A row added,
  // removed or moved there needs the same change here.
  const std::string errors[] = {
      "", "", "", "", "", "", "", "",
      "trailing characters",
      "invalid type: floating point `1.0`, expected i64",
      "invalid value: integer `9223372036854775808`, expected i64",
      "unknown variant `Drop`, expected `reject` or `drop`",
      "expected value",
      "invalid type: integer `100`, expected a string",
      "duplicate field `max_pending`",
      "invalid type: integer `5`, expected struct NamespaceQuota",
  };
  // The loop indexes both tables with one counter, so unequal lengths must stop the test first.
  ASSERT_EQ(std::size(cases), std::size(errors));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = read_record<NamespaceQuota>(c.doc);
    if (errors[i].empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      expect_json_failure(r, errors[i], c.name);
    }
  }
  EXPECT_EQ(deserialize_on_excess(R"("reject")"), OnExcess::Reject);
  EXPECT_EQ(deserialize_on_excess(R"({"drop":null})"), OnExcess::Drop);
  EXPECT_EQ(on_excess_word(OnExcess::Drop), "drop");
}

TEST(NamespaceQuotaTest, ParseValidates) {
  struct Case {
    std::string doc;
    std::string error;  // empty: valid
  };
  // Zero is a valid limit. Faults are reported in a fixed order whatever the key order:
  // max_pending wins although max_running comes first in the text, and max_dead_rows comes before
  // enqueue_rate. A rejected rate is quoted with its quotes and backslashes escaped again. In the
  // 1.5 row, column 18 is the last character of the number.
  const Case cases[] = {
      {R"({"max_pending":0,"max_running":0,"max_archived_rows":0,"max_dead_rows":0})", ""},
      {R"({"enqueue_rate":"100/s"})", ""},
      {R"({"enqueue_rate":" 100 / min "})", ""},
      {R"({"max_pending":-1})", "config error: namespace quota max_pending must not be negative"},
      {R"({"max_running":-1,"max_pending":-1})", "config error: namespace quota max_pending must not be negative"},
      {R"({"max_dead_rows":-1,"max_archived_rows":-5})",
       "config error: namespace quota max_archived_rows must not be negative"},
      {R"({"max_dead_rows":-1,"enqueue_rate":"bad"})",
       "config error: namespace quota max_dead_rows must not be negative"},
      {R"({"enqueue_rate":"100/seconds"})",
       R"(config error: namespace quota enqueue_rate "100/seconds" is not a rate like "100/s")"},
      {R"({"enqueue_rate":"a\"b\\c"})",
       R"(config error: namespace quota enqueue_rate "a\"b\\c" is not a rate like "100/s")"},
      {"not json", "config error: invalid namespace quota: expected ident at line 1 column 2"},
      {R"({"max_pending":1.5})",
       "config error: invalid namespace quota: invalid type: floating point `1.5`, expected i64 at line 1 column 18"},
  };
  for (const Case& c : cases) {
    auto r = parse_namespace_quota(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.doc << ": " << r.error().message();
    } else {
      // Stops on an unexpected success, since the lines below read the error.
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config) << c.doc;
      EXPECT_EQ(r.error().message(), c.error) << c.doc;
    }
  }
}

TEST(NamespaceQuotaTest, RateTexts) {
  struct Case {
    std::string text;
    std::optional<RateLimit> want;
  };
  // N per unit gives N as max_tokens and N divided by the unit's seconds as the refill: 30/min is
  // 30 and 30/60 = 0.5. The no-break space literal is split because \xA0 would otherwise take the
  // following 5 as another hex digit. 0.5/s fails for being below 1, 1e400/s for not being finite.
  const Case cases[] = {
      {"100/s", RateLimit{100, 100}},
      {"30/min", RateLimit{30, 0.5}},
      {"1/hour", RateLimit{1, 1.0 / 3600}},
      {"2.5/hr", RateLimit{2.5, 2.5 / 3600}},
      {"1e2/m", RateLimit{100, 100.0 / 60}},
      {" 100 / min ", RateLimit{100, 100.0 / 60}},
      {"\xC2\xA0" "5\t/\xE3\x80\x80sec", RateLimit{5, 5}},  // no-break and ideographic spaces
      {"+7/second", RateLimit{7, 7}},
      {"1/minute", RateLimit{1, 1.0 / 60}},
      {"3/h", RateLimit{3, 3.0 / 3600}},
      {"5./s", RateLimit{5, 5}},
      {"1E1/s", RateLimit{10, 10}},
      {".5/s", std::nullopt},
      {"./s", std::nullopt},
      {"100/seconds", std::nullopt},
      {"100/S", std::nullopt},
      {"0.5/s", std::nullopt},
      {"100", std::nullopt},
      {"1/2/s", std::nullopt},
      {"inf/s", std::nullopt},
      {"NaN/s", std::nullopt},
      {"1e400/s", std::nullopt},
      {"0x10/s", std::nullopt},
      {"/s", std::nullopt},
      {"5/", std::nullopt},
      {"1 0/s", std::nullopt},
      {"-5/s", std::nullopt},
  };
  // Doubles are compared exactly, so the expected refills are written as divisions, not rounded
  // decimals.
  for (const Case& c : cases) EXPECT_EQ(parse_rate_limit(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarvon
