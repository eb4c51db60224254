#include "core/events/trace_context.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

constexpr const char* kW3cExample = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceContextTest, TraceparentValidity) {
  const std::string ex = kW3cExample;
  const std::pair<std::string, bool> cases[] = {
      {ex, true},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", false},  // upper case
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},  // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},  // zero parent id
      {ex + "0", false},                                                  // a 56th character
      {ex + "-x", false},                                                 // version 00 is exactly 55
      {"01" + ex.substr(2), true},
      {"01" + ex.substr(2) + "-what-follows", true},
      {"01" + ex.substr(2) + "x", false},
      {"ff" + ex.substr(2), false},
      {"0g" + ex.substr(2), false},
      {ex.substr(0, 54), false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7_01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0G", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473\xc3\xa4-00f067aa0ba902b7-01", false},  // not ASCII
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(traceparent_is_valid(text), valid) << text;
}

TEST(TraceContextTest, ParseTrimsAndDrops) {
  const std::string ex = kW3cExample;
  EXPECT_EQ(TraceContext::parse(std::nullopt, "a=b"), std::nullopt);
  EXPECT_EQ(TraceContext::parse("nope", "a=b"), std::nullopt);
  EXPECT_EQ(TraceContext::parse("  " + ex + "\t", std::nullopt), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, " a=b "), (TraceContext{ex, "a=b"}));
  EXPECT_EQ(TraceContext::parse(ex, "   "), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, ""), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, std::string(512, 'k')), (TraceContext{ex, std::string(512, 'k')}));
  EXPECT_EQ(TraceContext::parse(ex, std::string(513, 'k')), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, " " + std::string(512, 'k') + " "), (TraceContext{ex, std::string(512, 'k')}));
}

TEST(TraceContextTest, InjectIntoMetadata) {
  const std::string ex = kW3cExample;
  const TraceContext parent_only{ex, std::nullopt};
  const TraceContext both{ex, "k=v"};
  const std::string p = std::string(R"("traceparent":")") + ex + "\"";
  const std::string ps = p + R"(,"tracestate":"k=v")";
  struct Case {
    const char* name;
    const TraceContext& context;
    std::optional<std::string> metadata;
    std::string want;
  };
  const Case cases[] = {
      {"absent", parent_only, std::nullopt, "{" + p + "}"},
      {"absent, with state", both, std::nullopt, "{" + ps + "}"},
      {"blank", both, " \n ", "{" + ps + "}"},
      {"empty object", both, "{}", "{" + ps + "}"},
      {"empty object with spaces", both, " { } ", " { " + ps + "} "},
      {"one member, its text kept, trace after it", both, R"({ "a" : 1 })", R"({ "a" : 1 ,)" + ps + "}"},
      {"first members keep their place", parent_only,
       R"({"workflow_node_name":"n","workflow_run_id":"r"})",
       R"({"workflow_node_name":"n","workflow_run_id":"r",)" + p + "}"},
      {"nested object not mistaken for the end", parent_only, R"({"a":{"b":"}"}})", R"({"a":{"b":"}"},)" + p + "}"},
      {"an array", both, "[1,2]", "[1,2]"},
      {"not JSON", both, "{not json", "{not json"},
      {"an object and then a NUL", both, std::string("{}\0}", 4), std::string("{}\0}", 4)},
      {"a string", both, "\"{}\"", "\"{}\""},
      {"traceparent present", both, R"({"traceparent":5})", R"({"traceparent":5})"},
      {"tracestate present", both, R"({"x":1,"tracestate":"a"})", R"({"x":1,"tracestate":"a"})"},
      {"trace member only nested", parent_only, R"({"x":{"traceparent":1}})", R"({"x":{"traceparent":1},)" + p + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(inject_trace_context(c.context, c.metadata), c.want) << c.name;
}

TEST(TraceContextTest, StateIsWrittenAsAJsonString) {
  const TraceContext quoted{kW3cExample, "a=\"b\"\\\x01"};
  EXPECT_EQ(inject_trace_context(quoted, std::nullopt),
            std::string(R"({"traceparent":")") + kW3cExample + R"(","tracestate":"a=\"b\"\\\u0001"})");
}

}  // namespace
}  // namespace tarvon
