/*
 * Checks the readers of steps, snapshot entries, step kinds and the metadata line. Tables of
 * documents give either the record expected or the error text, with most variants made by editing
 * one valid document. The small builder functions supply the expected records, and two of them are
 * used again for the list test.
 */
#include "core/records/step_doc.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

StepDoc sleep_step() { return StepDoc{"nap-1", "sleep", std::nullopt, 1700000000000}; }
StepDoc sleep_no_wake() { return StepDoc{"nap-1", "sleep", std::nullopt, std::nullopt}; }
// "nap" is no known step kind, yet StepDoc must keep it as text; the same word is refused where a
// StepKind is read.
StepDoc odd_kind() { return StepDoc{"s", "nap", "r", std::nullopt}; }

TEST(StepDocTest, ReadsUnderTheRecordRules) {
  // The base document for the cases that drop or replace a single member, so that each of those
  // failures has one cause.
  const std::string doc = R"({"step_key":"nap-1","kind":"sleep","result":null,"wake_at":1700000000000})";
  // Rows with an empty error text name the function that builds the expected record; rows with an
  // error have nullptr there. An object without wake_at is accepted, but an array of three is not,
  // since the array form needs all four places.
  run_doc_cases<StepDoc>({
      {"sleep step", doc, "", sleep_step},
      {"no wake_at", without_member(doc, "wake_at"), "", sleep_no_wake},
      {"any kind text", R"({"step_key":"s","kind":"nap","result":"r","extra":[1]})", "", odd_kind},
      {"array of four", R"(["nap-1","sleep",null,1700000000000])", "", sleep_step},
      {"array of three", R"(["nap-1","sleep",null])", "invalid length 3, expected struct StepDoc with 4 elements",
       nullptr},
      {"no result key", without_member(doc, "result"), "missing field `result`", nullptr},
      {"result as bytes", with_member(doc, "result", "[1]"), "invalid type: sequence, expected a string", nullptr},
      {"missing step_key", without_member(doc, "step_key"), "missing field `step_key`", nullptr},
      {"wrong kind", "1", "invalid type: integer `1`, expected struct StepDoc", nullptr},
  });
}

SnapshotEntry run_entry() { return SnapshotEntry{0, "fetch", StepKind::Run, 12, std::nullopt, 1700000000000}; }
SnapshotEntry sleep_entry() { return SnapshotEntry{1, "nap", StepKind::Sleep, std::nullopt, 1700000005000, 1700000000001}; }

TEST(SnapshotEntryTest, ReadsUnderTheRecordRules) {
  // wake_at is an explicit null here and run_entry has it absent, while the sleep case leaves
  // result_len out altogether, so null and a missing key are both shown to mean no value.
  const std::string doc = R"({"seq":0,"step_key":"fetch","kind":"run","result_len":12,"wake_at":null,)"
                          R"("created_at":1700000000000})";
  // 2147483648 is one above the largest int32_t and must be refused, not wrapped to a negative
  // seq. With both kind and seq removed, the error names seq, because it comes first in the field
  // table.
  run_doc_cases<SnapshotEntry>({
      {"run entry", doc, "", run_entry},
      {"object form kind", with_member(doc, "kind", R"({"run":null})"), "", run_entry},
      {"sleep entry", R"({"seq":1,"step_key":"nap","kind":"sleep","wake_at":1700000005000,"created_at":1700000000001})",
       "", sleep_entry},
      {"array of six", R"([1,"nap","sleep",null,1700000005000,1700000000001])", "", sleep_entry},
      {"array of five", R"([1,"nap","sleep",null,1700000005000])",
       "invalid length 5, expected struct SnapshotEntry with 6 elements", nullptr},
      {"capitalised kind", with_member(doc, "kind", R"("Run")"), "unknown variant `Run`, expected `run` or `sleep`",
       nullptr},
      {"numeric kind", with_member(doc, "kind", "0"), "expected value", nullptr},
      {"seq too wide", with_member(doc, "seq", "2147483648"), "invalid value: integer `2147483648`, expected i32",
       nullptr},
      {"negative result_len", with_member(doc, "result_len", "-1"), "invalid value: integer `-1`, expected usize",
       nullptr},
      {"missing created_at", without_member(doc, "created_at"), "missing field `created_at`", nullptr},
      {"missing seq and kind", without_members(doc, {"kind", "seq"}), "missing field `seq`", nullptr},
  });
  EXPECT_EQ(deserialize_step_kind(R"("sleep")"), StepKind::Sleep);
  EXPECT_EQ(deserialize_step_kind(R"({"sleep":null})"), StepKind::Sleep);
  // A value that is neither a string nor an object fails with a different message from a string
  // that is not a known word.
  expect_json_failure(deserialize_step_kind("true"), "expected value", "boolean kind");
  expect_json_failure(deserialize_step_kind(R"("nap")"), "unknown variant `nap`, expected `run` or `sleep`", "word");
  EXPECT_EQ(step_kind_word(StepKind::Sleep), "sleep");
}

TEST(SnapshotListTest, ReadsTheMetadataLine) {
  auto empty = read_snapshot_list("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // One line may mix both forms: the first entry is an object without wake_at, the second an array
  // with null in the place of result_len.
  auto two = read_snapshot_list(
      R"([{"seq":0,"step_key":"fetch","kind":"run","result_len":12,"created_at":1700000000000},)"
      R"([1,"nap","sleep",null,1700000005000,1700000000001]])");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], run_entry());
  EXPECT_EQ((*two)[1], sleep_entry());
  struct Case {
    std::string line, error;
  };
  // The columns show where reading stopped. In the third line, 63 is the closing brace of the
  // second entry, the point where step_key is known to be missing; in the fourth, 56 is the stray
  // x after the list.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {R"([{"seq":0,"step_key":"a","kind":"run","created_at":1},{"seq":1}])",
       "missing field `step_key` at line 1 column 63"},
      {R"([{"seq":0,"step_key":"a","kind":"run","created_at":1}] x)", "trailing characters at line 1 column 56"},
      {"[1]", "invalid type: integer `1`, expected struct SnapshotEntry at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto r = read_snapshot_list(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    // The whole text is compared, so a change in the reported position fails the test too.
    EXPECT_EQ(r.error().text(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace tarvon
