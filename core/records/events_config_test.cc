/*
 * Checks the reading of the events configuration with a small sink type of its own, so what is
 * tested is the document's rules and the passing of each element to the sink reader. Each case is
 * a text with either the expected source and sinks or the expected error.
 */
#include "core/records/events_config.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using testing_docs::expect_json_failure;

// A stand-in for the sink reader of the job events.
struct TestSink {
  std::string kind;
  std::string name;
  bool operator==(const TestSink&) const = default;
};

// Refuses unknown keys and needs both fields, so a sink without a name fails, and with it the
// whole configuration.
DocStatus read_test_sink(DocReader& r, TestSink& s) {
  static constexpr FieldDef kFields[] = {{"kind", Presence::Required}, {"name", Presence::Required}};
  return r.read_struct("TestSink", kFields, 2,
                       [&](size_t i) { return i == 0 ? r.read_string(s.kind) : r.read_string(s.name); },
                       StructRules{true, {}});
}

using Doc = EventsConfigDocument<TestSink>;

TEST(EventsConfigTest, ReadsTheConfiguration) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads as source/sinks
    std::string source;
    std::vector<TestSink> sinks;
  };
  // The empty array reports length 1 and not 0: source has a default, so the first value found
  // lacking is sinks, at index 1. Sinks keep their order in the text, while the keys inside a sink
  // may come in either order.
  const Case cases[] = {
      {"empty sinks take the default source", R"({"sinks":[]})", "", "/tarvon", {}},
      {"source and two sinks",
       R"({"source":"/svc","sinks":[{"kind":"http","name":"a"},{"name":"b","kind":"nats"}]})", "", "/svc",
       {{"http", "a"}, {"nats", "b"}}},
      {"array form", R"(["/svc",[{"kind":"http","name":"a"}]])", "", "/svc", {{"http", "a"}}},
      {"unknown key", R"({"sinks":[],"retry":3})", "unknown field `retry`, expected `source` or `sinks`", "", {}},
      {"missing sinks", "{}", "missing field `sinks`", "", {}},
      {"null source", R"({"source":null,"sinks":[]})", "invalid type: null, expected a string", "", {}},
      {"duplicate source", R"({"source":"a","source":"b","sinks":[]})", "duplicate field `source`", "", {}},
      {"sinks not an array", R"({"sinks":{}})", "invalid type: map, expected a sequence", "", {}},
      {"a sink fails", R"({"sinks":[{"kind":"http","name":"a"},{"kind":"http"}]})", "missing field `name`", "", {}},
      {"array ends before sinks", R"(["/svc"])", "invalid length 1, expected struct EventsConfig with 2 elements",
       "", {}},
      {"empty array", "[]", "invalid length 1, expected struct EventsConfig with 2 elements", "", {}},
      {"array too long", R"(["/svc",[],1])", "trailing characters", "", {}},
      {"trailing text", R"({"sinks":[]} x)", "trailing characters", "", {}},
      {"wrong kind", "true", "invalid type: boolean `true`, expected struct EventsConfig", "", {}},
  };
  for (const Case& c : cases) {
    auto r = Doc::deserialize(c.text, read_test_sink);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->source, c.source) << c.name;
      EXPECT_EQ(r->sinks, c.sinks) << c.name;
    } else {
      expect_json_failure(r, c.error, c.name);
    }
  }
  EXPECT_EQ(default_events_source(), "/tarvon");
  EXPECT_EQ(default_events_source().size(), 7u);
  auto missing = Doc::deserialize("{}", read_test_sink);
  ASSERT_FALSE(missing.has_value());
  // Here the whole text with its position is compared: the missing key is noticed at the closing
  // brace, the second character.
  EXPECT_EQ(missing.error().text(), "missing field `sinks` at line 1 column 2");
}

}  // namespace
}  // namespace tarvon
