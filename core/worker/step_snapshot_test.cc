/*
 * Pins the exact bytes of the snapshot body and the exact error texts, and checks that parsing
 * returns the steps that were encoded. A change to the metadata's member order or spelling, or to
 * an error's wording, fails here even if the round trip still works.
 */
#include "core/worker/step_snapshot.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// Derives created_at from seq (seq 2 gives 1002), so steps with different seq values also differ
// in that field.
RecordedStep run_step(std::string key, int32_t seq, std::optional<Bytes> result) {
  return RecordedStep{"job-1", seq, std::move(key), StepKind::Run, std::move(result), std::nullopt, 1000 + seq};
}

TEST(StepSnapshotTest, EmptyList) {
  EXPECT_EQ(encode_step_snapshot({}), "[]\n");
  auto back = parse_step_snapshot("job-1", "[]\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(StepSnapshotTest, GoldenBodyAndRoundTrip) {
  // Covers a filled, a missing and an empty result, then one with a newline inside: "12\n45"
  // counts as 5 bytes and must not be taken for the end of the metadata.
  std::vector<RecordedStep> steps = {
      run_step("a", 0, Bytes("abc")),
      RecordedStep{"job-1", 1, "nap", StepKind::Sleep, std::nullopt, 1700000000000, 1001},
      run_step("b", 2, Bytes("")),
      run_step("c", 3, Bytes("12\n45")),
  };
  Bytes body = encode_step_snapshot(steps);
  EXPECT_EQ(body,
            R"([{"seq":0,"step_key":"a","kind":"run","result_len":3,"wake_at":null,"created_at":1000},)"
            R"({"seq":1,"step_key":"nap","kind":"sleep","result_len":null,"wake_at":1700000000000,"created_at":1001},)"
            R"({"seq":2,"step_key":"b","kind":"run","result_len":0,"wake_at":null,"created_at":1002},)"
            R"({"seq":3,"step_key":"c","kind":"run","result_len":5,"wake_at":null,"created_at":1003}])"
            "\nabc12\n45");
  // The job id must match the one in the steps, since the body does not carry it and the
  // comparison includes it.
  auto back = parse_step_snapshot("job-1", body);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, steps);
  // An empty stored result stays present; a missing one stays absent.
  EXPECT_EQ((*back)[2].result, Bytes(""));
  EXPECT_EQ((*back)[1].result, std::nullopt);
}

TEST(StepSnapshotTest, ParseTakesTheGivenJobId) {
  auto back = parse_step_snapshot("other", encode_step_snapshot({run_step("a", 0, Bytes("x"))}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].job_id, "other");
}

TEST(StepSnapshotTest, Refusals) {
  // The result bytes are "abc12345". Cutting the last two leaves "abc123": step a takes 3, so step
  // b finds 3 of its 5.
  Bytes two = encode_step_snapshot({run_step("a", 0, Bytes("abc")), run_step("b", 1, Bytes("12345"))});
  const struct {
    const char* name;
    Bytes body;
    std::string text;
  } cases[] = {
      {"empty body", "", "the step snapshot for job J has no metadata line"},
      {"no line feed", "[]", "the step snapshot for job J has no metadata line"},
      {"not an array", "{}\n",
       "the step snapshot for job J has an unreadable metadata line: invalid type: map, expected a sequence at line "
       "1 column 0"},
      {"garbage after the array", "[] x\n",
       "the step snapshot for job J has an unreadable metadata line: trailing characters at line 1 column 4"},
      {"bad entry", "[{\"seq\":1}]\n",
       "the step snapshot for job J has an unreadable metadata line: missing field `step_key` at line 1 column 10"},
      {"one byte more", two + "!", "the step snapshot for job J carries 1 byte(s) no step claims"},
      {"cut inside the second result", two.substr(0, two.size() - 2),
       "the step snapshot for job J is truncated at step b (3 of 5 bytes)"},
      {"result bytes for none", "[]\nxy", "the step snapshot for job J carries 2 byte(s) no step claims"},
  };
  for (const auto& c : cases) {
    auto got = parse_step_snapshot("J", c.body);
    // Stops the whole test at the first body that parses, because the checks below need an error
    // to read; the name tells which case it was.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Other) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
  }
}

TEST(StepSnapshotTest, CrBeforeTheLineFeedIsWhiteSpace) {
  // The split is at the line feed, so the CR stays at the end of the metadata and the list reader
  // has to accept it there.
  auto got = parse_step_snapshot("J", "[]\r\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace tarvon
