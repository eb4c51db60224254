/*
 * Tests the path a trace context takes: a header value is validated, parse trims it and cuts it to
 * the stored form, and inject_trace_context splices that form into a job's metadata text. The
 * first three tests vary the header values around one valid example. The last two build contexts
 * directly, without parse, and compare the resulting JSON byte for byte, because the metadata's
 * own spacing and member order must survive.
 */
#include "core/events/trace_context.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// The layout is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 bytes, with the "-" separators at offsets 2, 35
// and 52. The other values are made from this one, so its length and offsets matter to them.
constexpr const char* kW3cExample = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceContextTest, TraceparentValidity) {
  const std::string ex = kW3cExample;
  // substr(2) drops the version digits so that another version can be put in front of the same
  // fields. The tail of 456 reaches the limit exactly, 55 + 1 + 456 = 512, and 457 goes one past
  // it.
  const std::pair<std::string, bool> cases[] = {
      {ex, true},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", false},  // upper case
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},  // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},  // zero parent id
      {ex + "0", false},                                                  // a 56th character
      {ex + "-x", false},                                                 // version 00 is exactly 55
      {"01" + ex.substr(2), true},
      {"01" + ex.substr(2) + "-what-follows", true},
      {"01" + ex.substr(2) + "-" + std::string(456, 'm'), true},   // 512 bytes
      {"01" + ex.substr(2) + "-" + std::string(457, 'm'), false},  // 513
      {"01" + ex.substr(2) + "-a\r\nX-Injected: 1", false},
      {"01" + ex.substr(2) + "-a\nb", false},
      {"01" + ex.substr(2) + "-a\tb", false},
      {"01" + ex.substr(2) + "-a\x7f", false},
      {"01" + ex.substr(2) + "-a b", true},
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
  // A tracestate means nothing without a valid traceparent, so it is dropped along with it.
  EXPECT_EQ(TraceContext::parse(std::nullopt, "a=b"), std::nullopt);
  EXPECT_EQ(TraceContext::parse("nope", "a=b"), std::nullopt);
  EXPECT_EQ(TraceContext::parse("  " + ex + "\t", std::nullopt), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, " a=b "), (TraceContext{ex, "a=b"}));
  EXPECT_EQ(TraceContext::parse(ex, "   "), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, ""), (TraceContext{ex, std::nullopt}));
  EXPECT_EQ(TraceContext::parse(ex, std::string(512, 'k')), (TraceContext{ex, std::string(512, 'k')}));
  EXPECT_EQ(TraceContext::parse(ex, std::string(513, 'k')), (TraceContext{ex, std::nullopt}));
  // The limit applies after trimming: 514 bytes come in and the 512 that remain are kept.
  EXPECT_EQ(TraceContext::parse(ex, " " + std::string(512, 'k') + " "), (TraceContext{ex, std::string(512, 'k')}));
}

// A later version is read by its first four fields, as version 00 is, and
// keeps only them: nothing of a later format's tail is stored or copied
// into node jobs.
TEST(TraceContextTest, ALaterVersionKeepsItsFirstFiftyFiveBytes) {
  const std::string v01 = "01" + std::string(kW3cExample).substr(2);
  const std::string big_tail = "-" + std::string(10 << 20, 'x');
  struct Case {
    const char* name;
    std::string traceparent;
    std::optional<std::string> want;
  };
  // The whole value is validated before it is cut, so an over-long tail or a line break inside it
  // loses the context even though the first 55 bytes are valid. The CR LF at the very end of the
  // "trimmed first" row does no harm, because trimming comes before validation.
  const Case cases[] = {
      {"55 bytes", v01, v01},
      {"a short tail", v01 + "-more", v01},
      {"a tail of the longest kept size", v01 + "-" + std::string(456, 'm'), v01},
      {"trimmed first", " \t" + v01 + "-more \r\n", v01},
      {"a later version's own number stays", "cc" + v01.substr(2) + "-x", "cc" + v01.substr(2)},
      {"an over-long tail", v01 + "-" + std::string(457, 'm'), std::nullopt},
      {"a 10 MB tail", v01 + big_tail, std::nullopt},
      {"CR LF inside the tail", v01 + "-a\r\nX-Injected: 1", std::nullopt},
      {"LF inside the tail", v01 + "-\na", std::nullopt},
      {"a bare '-' after the fields", v01 + "-", v01},
      {"a tail not after '-'", v01 + "more", std::nullopt},
      {"version 00 with a tail", std::string(kW3cExample) + "-more", std::nullopt},
  };
  for (const Case& c : cases) {
    // The tracestate is valid in every row, so a result of none is due to the traceparent alone.
    const auto got = TraceContext::parse(c.traceparent, "k=v");
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(got, (TraceContext{*c.want, "k=v"})) << c.name;
  }
}

TEST(TraceContextTest, InjectIntoMetadata) {
  const std::string ex = kW3cExample;
  const TraceContext parent_only{ex, std::nullopt};
  const TraceContext both{ex, "k=v"};
  // The members without their braces, so that each row can place them inside its own object text.
  const std::string p = std::string(R"("traceparent":")") + ex + "\"";
  const std::string ps = p + R"(,"tracestate":"k=v")";
  struct Case {
    const char* name;
    // Refers to the locals above, which outlive the table.
    const TraceContext& context;
    std::optional<std::string> metadata;
    std::string want;
  };
  // The splice point is the last "}" of the text. For { "a" : 1 } everything before it is kept,
  // including the space, which is why the added comma follows "1 ". The row with the NUL needs its
  // length of 4 to keep the bytes after it; that text is not a JSON object and comes back
  // unchanged. A member already present blocks the splice whatever its value, even the number 5,
  // but only at the top level.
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
