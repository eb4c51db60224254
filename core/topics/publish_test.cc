/*
 * Checks the pure helpers behind a publish, with no store involved: how notes are merged, how
 * unique keys are built and which setting wins in a fan-out request. The calls to publish itself
 * are not exercised here.
 */
#include "core/topics/publish.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

TEST(TopicOriginNotes, PublisherObjectKeptWithTheOriginSetInByteOrder) {
  struct Case {
    std::optional<std::string> notes;
    const char* expected;
  };
  // Rows cover objects whose members are kept, sorted and compacted, and values that count as no
  // notes: an array, a bare string, plain text and nothing. A publisher's own "topic" loses to the
  // real one.
  const Case cases[] = {
      {R"({"a":1,"topic":"x"})", R"({"a":1,"subscription":"s","topic":"t"})"},
      {R"({ "zed" : [1, 2], "B": null })", R"({"B":null,"subscription":"s","topic":"t","zed":[1,2]})"},
      {"[1]", R"({"subscription":"s","topic":"t"})"},
      {"not json", R"({"subscription":"s","topic":"t"})"},
      {"hello", R"({"subscription":"s","topic":"t"})"},
      {std::string(R"({"kept":1})") + '\0' + "}", R"({"subscription":"s","topic":"t"})"},  // not JSON text
      {R"({"b":1,"a":2})", R"({"a":2,"b":1,"subscription":"s","topic":"t"})"},
      {R"({"topic":"old","subscription":"old"})", R"({"subscription":"s","topic":"t"})"},
      {"\"text\"", R"({"subscription":"s","topic":"t"})"},
      {std::nullopt, R"({"subscription":"s","topic":"t"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(topic_origin_notes(c.notes, "t", "s"), c.expected) << c.notes.value_or("-");
}

// The quote and the backslash must be escaped by the JSON writer; pasting names into text would
// break the document.
TEST(TopicOriginNotes, NamesNeedingEscapesStayValidJson) {
  EXPECT_EQ(topic_origin_notes(std::nullopt, "a\"b", "c\\d"), R"({"subscription":"c\\d","topic":"a\"b"})");
}

TEST(DerivedUniqueKey, LengthsKeepTopicAndSubscriptionApart) {
  // "orders" has 6 bytes and "mail" has 4. The next two keys both end in "abc" and differ only in
  // their lengths, 2:1 against 1:2.
  EXPECT_EQ(derived_unique_key("k1", "orders", "mail"), "k1::6:4:ordersmail");
  EXPECT_EQ(derived_unique_key("k", "ab", "c"), "k::2:1:abc");
  EXPECT_EQ(derived_unique_key("k", "a", "bc"), "k::1:2:abc");
  // Lengths are bytes, not characters.
  EXPECT_EQ(derived_unique_key("k", "\xc3\xa9", "s"), "k::2:1:\xc3\xa9s");
}

TEST(FanoutRequest, PublisherThenSubscriptionThenQueueDefaults) {
  PublishRequest r;
  r.topic = "t";
  r.payload = "p";
  r.ns = "tenant";
  r.metadata = "{\"m\":1}";
  r.scheduled_at = 500;
  r.default_priority = 1;
  r.default_max_retries = 2;
  r.default_timeout_ms = 3000;
  SubEntry s;
  s.subscription_name = "s";
  s.task_name = "handle";
  s.queue = "q";

  // Neither publisher nor subscription sets anything, so 1, 2 and 3000 come from the defaults, and
  // no idempotency key means no unique key.
  EnqueueRequest plain = fanout_request(r, s);
  EXPECT_EQ(plain.task_name, "handle");
  EXPECT_EQ(plain.queue, "q");
  EXPECT_EQ(plain.payload, "p");
  EXPECT_EQ(plain.priority, 1);
  EXPECT_EQ(plain.max_retries, 2);
  EXPECT_EQ(plain.timeout_ms, 3000);
  EXPECT_EQ(plain.scheduled_at, 500);
  EXPECT_EQ(plain.unique_key, std::nullopt);
  EXPECT_EQ(plain.metadata, r.metadata);
  EXPECT_EQ(plain.notes, R"({"subscription":"s","topic":"t"})");
  EXPECT_EQ(plain.ns, "tenant");

  // The publisher is still silent, so these beat the defaults.
  s.priority = 7;
  s.max_retries = 8;
  s.timeout_ms = 9000;
  EnqueueRequest from_sub = fanout_request(r, s);
  EXPECT_EQ(from_sub.priority, 7);
  EXPECT_EQ(from_sub.max_retries, 8);
  EXPECT_EQ(from_sub.timeout_ms, 9000);

  // Zero and negative values are chosen on purpose: they must pass through unchanged, not be taken
  // for unset.
  r.priority = -3;
  r.max_retries = 0;
  r.timeout_ms = -1000;
  r.idempotency_key = "k1";
  EnqueueRequest from_publisher = fanout_request(r, s);
  EXPECT_EQ(from_publisher.priority, -3);
  EXPECT_EQ(from_publisher.max_retries, 0);
  EXPECT_EQ(from_publisher.timeout_ms, -1000);
  EXPECT_EQ(from_publisher.unique_key, "k1::1:1:ts");
}

}  // namespace
}  // namespace tarvon
