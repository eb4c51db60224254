#include "core/events/sinks/webhook.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvon {
namespace {

TEST(WebhookSinkTest, BearerHeaderValueTakesVisibleAsciiAndTabsOnly) {
  EXPECT_EQ(bearer_header_value("abc.DEF-123"), "Bearer abc.DEF-123");
  EXPECT_EQ(bearer_header_value("   "), "Bearer    ");
  EXPECT_EQ(bearer_header_value("a\tb"), "Bearer a\tb");
  EXPECT_EQ(bearer_header_value("a\nb"), std::nullopt);
  EXPECT_EQ(bearer_header_value("a\rb"), std::nullopt);
  EXPECT_EQ(bearer_header_value("a\x7f"), std::nullopt);
  EXPECT_EQ(bearer_header_value(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(bearer_header_value("caf\xc3\xa9"), std::nullopt);
}

TEST(WebhookSinkTest, SignatureIsHmacSha256OverTimestampDotBody) {
  // HMAC-SHA256 with key "key" over "1700000000000.{}", as any receiver computes it.
  // The digest Python's hmac module gives for key "key" and message "1700000000000.{}".
  EXPECT_EQ(webhook_signature("key", "1700000000000", "{}"),
            "v1=36a72f4525d3323bd0f238fe82098164fb77b1e42288ff8e07b074c686178ad3");
  EXPECT_NE(webhook_signature("key", "1700000000001", "{}"), webhook_signature("key", "1700000000000", "{}"));
}

TEST(WebhookSinkTest, StructuredModeRefusesABatchOfSeveralEvents) {
  HttpSinkConfig config;
  config.name = "hook";
  config.url = "http://127.0.0.1:9/x";
  config.allow = {"127.0.0.1"};
  config.allow_loopback = true;
  auto sink = HttpSink::create(config, "/tarvon");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  auto e = std::make_shared<const JobEvent>(JobEvent::make(JobEventKind::Completed, "j", std::nullopt, "q", "t"));
  EXPECT_EQ((*sink)->deliver({e, e}),
            DeliveryOutcome::rejected("structured mode sends one event per request, got 2"));
}

}  // namespace
}  // namespace tarvon
