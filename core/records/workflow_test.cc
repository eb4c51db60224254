/*
 * Pins the texts, errors and documents of workflow records, along with the graph's ordering and
 * cycle reports. Most tests are case tables looped over with the case name in the failure message.
 * Expected strings are written out in full instead of being taken from the code under test, so a
 * changed stored text or message fails here. DAG cases mostly go through the real writer, which
 * does not check the graph, and so can produce documents the loader must refuse.
 */
#include "core/records/workflow.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/records/workflow_docs.h"

namespace tarvon {
namespace {

StepMetadata step(std::string task, std::optional<int32_t> priority = std::nullopt) {
  StepMetadata m;
  m.task_name = std::move(task);
  m.priority = priority;
  return m;
}

// Each of the `count` values of E, in order, is written as its text and read
// back from it.
template <typename E, size_t N>
void expect_texts_round_trip(const char* const (&texts)[N], int count, std::string_view (*text_of)(E),
                             std::optional<E> (*parse)(std::string_view)) {
  // Fatal, and placed before the loop: a value added to the enumeration without a text here stops
  // the check at once. It also keeps the casts below within the enumeration.
  ASSERT_EQ(N, static_cast<size_t>(count));
  for (size_t i = 0; i < N; ++i) {
    const auto value = static_cast<E>(i);
    EXPECT_EQ(text_of(value), texts[i]);
    EXPECT_EQ(parse(texts[i]), value) << texts[i];
  }
}

// The order of these lists matters, since position i is cast to the enumerator numbered i.
TEST(WorkflowStateTextTest, EveryStateAndStatusRoundTrips) {
  const char* run_texts[] = {"pending", "running",   "paused",       "completed",   "completed_with_failures",
                             "failed",  "cancelled", "compensating", "compensated", "compensation_failed"};
  expect_texts_round_trip(run_texts, kWorkflowRunStateCount, run_state_text, parse_run_state);
  const char* node_texts[] = {"pending",          "running",   "completed",    "failed",      "skipped",
                              "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed"};
  expect_texts_round_trip(node_texts, kWorkflowNodeStatusCount, node_status_text, parse_node_status);
}

// Each text is tried against both enumerations, because some belong to only one: "paused" and
// "cancelled" are run states, while "skipped", "cache_hit" and "waiting_approval" are node
// statuses. The case and space variants show that nothing is folded or trimmed.
TEST(WorkflowStateTextTest, UnknownStoredTextReadsAsPending) {
  struct Case {
    std::string text;
    bool run_known;
    bool node_known;
  };
  const Case cases[] = {
      {"Running", false, false},   {"RUNNING", false, false},   {" running", false, false},
      {"running ", false, false},  {"", false, false},          {"paused", true, false},
      {"cache_hit", false, true},  {"skipped", false, true},    {"cancelled", true, false},
      {"waiting_approval", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_run_state(c.text).has_value(), c.run_known) << "'" << c.text << "'";
    EXPECT_EQ(parse_node_status(c.text).has_value(), c.node_known) << "'" << c.text << "'";
    if (!c.run_known) {
      EXPECT_EQ(stored_run_state(c.text), WorkflowRunState::Pending) << c.text;
    }
    if (!c.node_known) {
      EXPECT_EQ(stored_node_status(c.text), WorkflowNodeStatus::Pending) << c.text;
    }
  }
  // The loop checks the fallback only, so these two show that a known text is not turned into
  // Pending as well.
  EXPECT_EQ(stored_run_state("paused"), WorkflowRunState::Paused);
  EXPECT_EQ(stored_node_status("cache_hit"), WorkflowNodeStatus::CacheHit);
}

TEST(WorkflowErrorTest, DisplayTexts) {
  EXPECT_EQ(workflow_run_not_found("r1").message(), "workflow run not found: r1");
  // The node name appears in quotes and the run id without them.
  EXPECT_EQ(workflow_node_not_found("r1", "b").message(), "node 'b' not found in workflow run r1");
  EXPECT_EQ(invalid_step_metadata("invalid JSON: x").message(), "invalid step_metadata: invalid JSON: x");
  EXPECT_EQ(workflow_run_not_found("r1").kind(), CoreError::Kind::Other);
}

TEST(StepMetadataTest, EqualityComparesEveryFieldAndAbsenceDiffersFromEmpty) {
  StepMetadata base = step("t");
  struct Case {
    const char* name;
    StepMetadata other;
    bool equal;
  };
  // Copies `base` and lets the callback change one field, so each unequal case differs in exactly
  // that field.
  auto with = [&](auto set) {
    StepMetadata m = base;
    set(m);
    return m;
  };
  // An empty queue and a priority of 0 must both differ from absent ones, which a comparison
  // through value_or("") or value_or(0) would miss. The cache case covers the end of the field
  // list.
  const Case cases[] = {
      {"same", base, true},
      {"task name", with([](StepMetadata& m) { m.task_name = "u"; }), false},
      {"empty queue vs absent", with([](StepMetadata& m) { m.queue = ""; }), false},
      {"priority", with([](StepMetadata& m) { m.priority = 0; }), false},
      {"timeout", with([](StepMetadata& m) { m.timeout_ms = 5; }), false},
      {"cache (last field)", with([](StepMetadata& m) { m.cache = "c"; }), false},
      {"gate", with([](StepMetadata& m) { m.gate = "g"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base == c.other, c.equal) << c.name;
  StepMetadataMap a{{"x", base}, {"y", with([](StepMetadata& m) { m.queue = "q"; })}};
  // The same entries listed the other way round; the map sorts them by name, so the two compare
  // equal.
  StepMetadataMap b{{"y", with([](StepMetadata& m) { m.queue = "q"; })}, {"x", base}};
  EXPECT_EQ(a, b);
}

TEST(StepMetadataDocumentTest, WritesMembersInFieldOrderAndLeavesAbsentOnesOut) {
  // Filled by position, so the values follow the declaration order of StepMetadata. The newline
  // and quote exercise escaping, and 9000000000 does not fit in 32 bits, so a narrowed timeout
  // would show.
  StepMetadata full{"t\n\"", "q", "a", "k", 3, 9000000000LL, -5, "fo", "fi", "c", "g", "s", "comp", "cache"};
  StepMetadataMap steps{{"a", step("t", -5)}, {"b", full}};
  EXPECT_EQ(write_step_metadata_map(steps),
            R"({"a":{"task_name":"t","priority":-5},"b":{"task_name":"t\n\"","queue":"q","args_template":"a",)"
            R"("kwargs_template":"k","max_retries":3,"timeout_ms":9000000000,"priority":-5,"fan_out":"fo",)"
            R"("fan_in":"fi","condition":"c","gate":"g","sub_workflow":"s","compensate":"comp","cache":"cache"}})");
  EXPECT_EQ(write_step_metadata_map({}), "{}");
  auto back = read_step_metadata_map(write_step_metadata_map(steps));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, steps);
}

TEST(StepMetadataDocumentTest, ReadsUnderTheRecordRules) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: reads as `want`
    StepMetadataMap want;
  };
  // Columns count from 1 and show where a fault is noticed. A missing task_name is known only at
  // the step's closing brace, column 18; a duplicate at the end of the second key, column 41; a
  // bad number at its last digit. The range cases lie one step outside: 2147483648 above int32_t,
  // -2147483649 below it, and 9223372036854775808 above int64_t.
  const Case cases[] = {
      {"null as absent, unknown ignored", R"({"s":{"task_name":"t","queue":null,"extra":1}})", "",
       {{"s", step("t")}}},
      {"later duplicate step replaces", R"({"s":{"task_name":"t"},"s":{"task_name":"u","priority":2}})", "",
       {{"s", step("u", 2)}}},
      {"empty", " {} ", "", {}},
      {"missing task_name", R"({"s":{"queue":"q"}})", "missing field `task_name` at line 1 column 18", {}},
      {"duplicate member", R"({"s":{"task_name":"t","queue":"a","queue":"b"}})",
       "duplicate field `queue` at line 1 column 41", {}},
      {"priority out of range", R"({"s":{"task_name":"t","priority":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 43", {}},
      {"max_retries out of range", R"({"s":{"task_name":"t","max_retries":-2147483649}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 47", {}},
      {"timeout_ms out of range", R"({"s":{"task_name":"t","timeout_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54", {}},
      {"task_name null", R"({"s":{"task_name":null}})", "invalid type: null, expected a string at line 1 column 22",
       {}},
      {"not an object", "[]", "invalid type: sequence, expected a map at line 1 column 0", {}},
      {"trailing", R"({} x)", "trailing characters at line 1 column 4", {}},
  };
  for (const Case& c : cases) {
    auto got = read_step_metadata_map(c.doc);
    if (c.error.empty()) {
      // Fatal, because the next line dereferences the result; a failure here also skips the
      // remaining cases.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
  auto submitted = parse_step_metadata_map("not json");
  ASSERT_FALSE(submitted.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is the reader's own description.
  EXPECT_EQ(submitted.error().message().rfind("invalid step_metadata: invalid JSON: ", 0), 0u)
      << submitted.error().message();
}

TEST(DagDocumentTest, ExactBytes) {
  // Definitions are stored and compared as bytes, so a change in indentation, in empty arrays or
  // in the final line break would matter.
  EXPECT_EQ(write_workflow_dag({}), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
  DagGraphRecord two{{{"a", std::nullopt}, {"b", std::nullopt}}, {{"a", "b", 1.0, std::nullopt}}};
  EXPECT_EQ(write_workflow_dag(two),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n      \"name\": \"a\"\n    },\n"
            "    {\n      \"name\": \"b\"\n    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n      \"from\": \"a\",\n      \"to\": \"b\",\n      \"weight\": 1.0\n    }\n"
            "  ]\n"
            "}");
  // The self edge shows that the writer does not look for cycles. Infinity must come out as null,
  // with the label after the weight.
  DagGraphRecord odd{{{"a", std::nullopt}}, {{"a", "a", std::numeric_limits<double>::infinity(), "l"}}};
  EXPECT_NE(write_workflow_dag(odd).find("\"weight\": null,\n      \"label\": \"l\""), std::string::npos);
}

std::string dag(const std::vector<std::string>& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
  DagGraphRecord g;
  for (const auto& n : nodes) g.nodes.push_back({n, std::nullopt});
  for (const auto& [f, t] : edges) g.edges.push_back({f, t, 1.0, std::nullopt});
  return write_workflow_dag(g);
}

TEST(DagDocumentTest, TopologicalOrder) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<OrderedStep> want;
  };
  // In the first ordering case b and c become ready together, then b releases e before c releases
  // d, so e precedes d. Sources sort by byte value, which puts "B" (0x42) before "a" (0x61). In
  // the join, c is listed first but waits for both a and b, and a repeated edge repeats its
  // predecessor.
  const Case cases[] = {
      {"empty", R"({"nodes":[],"edges":[]})", {}},
      {"ready set in name order",
       dag({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"a", "c"}, {"c", "d"}, {"b", "e"}}),
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"e", {"b"}}, {"d", {"c"}}}},
      {"sources by bytes", dag({"b", "B", "a"}, {}), {{"B", {}}, {"a", {}}, {"b", {}}}},
      {"join", dag({"c", "b", "a"}, {{"a", "c"}, {"b", "c"}}), {{"a", {}}, {"b", {}}, {"c", {"a", "b"}}}},
      {"repeated edge", dag({"a", "b"}, {{"a", "b"}, {"a", "b"}}), {{"a", {}}, {"b", {"a", "a"}}}},
  };
  for (const Case& c : cases) {
    auto got = load_workflow_dag(c.doc);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DagDocumentTest, Refusals) {
  struct Case {
    const char* name;
    std::string doc;
    std::string message;  // the whole display text, or its start when `prefix`
    bool prefix;
  };
  // The bad byte follows 19 bytes of valid text, hence index 19 counted from 0. The broken JSON
  // case compares only the start of the message, because the remainder is the JSON library's
  // wording.
  const Case cases[] = {
      {"not utf-8", std::string("{\"nodes\":[{\"name\":\"\xff\"}],\"edges\":[]}"),
       "serialization error: workflow DAG is not valid UTF-8: invalid utf-8 sequence starting at index 19", false},
      {"bad json", "{\"nodes\":[", "serialization error: failed to deserialize workflow DAG: ", true},
      {"missing edges", R"({"nodes":[]})", "serialization error: failed to deserialize workflow DAG: missing field `edges`",
       false},
      {"unknown edge end", dag({"a"}, {{"a", "x"}}),
       "serialization error: failed to build DAG: node `x` is not in the graph", false},
      {"duplicate node", dag({"a", "a"}, {}),
       "serialization error: failed to build DAG: node `a` is already in the graph", false},
      {"three-node cycle", dag({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}),
       "serialization error: failed to build DAG: Edge c -> a would create a cycle: a -> b -> c -> a", false},
      {"self edge", dag({"a"}, {{"a", "a"}}),
       "serialization error: failed to build DAG: Edge a -> a would create a cycle: a -> a", false},
  };
  for (const Case& c : cases) {
    auto got = load_workflow_dag(c.doc);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Serialization) << c.name;
    if (c.prefix) {
      EXPECT_EQ(got.error().message().rfind(c.message, 0), 0u) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
  }
}

// Two routes lead from a to d: a, c, d and a, b, c, d. Three nodes with c in the middle prove that
// the shorter was taken, although the edge a -> b was added before a -> c.
TEST(WorkflowGraphTest, PathIsShortestAndARefusedEdgeNamesItsCycle) {
  WorkflowGraph g;
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(g.add_node(n).has_value());
  ASSERT_TRUE(g.add_edge("a", "b").has_value());
  ASSERT_TRUE(g.add_edge("b", "c").has_value());
  ASSERT_TRUE(g.add_edge("a", "c").has_value());
  ASSERT_TRUE(g.add_edge("c", "d").has_value());
  const auto p = g.path(*g.find("a"), *g.find("d"));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(g.name(p[1]), "c");
  // Edges are followed in their own direction only, so nothing leads back from d.
  EXPECT_TRUE(g.path(*g.find("d"), *g.find("a")).empty());
  // The search for the cycle starts at b, the target of the refused edge, so the message begins
  // and ends with b and leaves a out.
  auto refused = g.add_edge("d", "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Edge d -> b would create a cycle: b -> c -> d -> b");
}

}  // namespace
}  // namespace tarvon
