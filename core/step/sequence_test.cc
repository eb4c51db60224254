/*
 * Drives StepSequence directly, without a session or a store, from hand-built records, and checks
 * the text window used in its errors. Where a test commits a step it plays the session's part: it
 * calls check_commit_in_turn and then raises step_count itself, because the sequence does not.
 * Many checks compare whole error messages, so a change of wording in the errors breaks them too.
 */
#include "core/step/sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvon {
namespace {

// The UTF-8 bytes of the ellipsis. It is kept apart from the text that follows because a hex
// escape takes in every hex digit after it.
const std::string kMore = "\xE2\x80\xA6";  // …

// Passing std::nullopt as the result makes a recorded run step that stored nothing, which differs
// from leaving the argument out and getting "r".
RecordedStep run_step(int32_t seq, std::string key, std::optional<std::string> result = "r") {
  return RecordedStep{"job1", seq, std::move(key), StepKind::Run, std::move(result), std::nullopt, 1};
}

RecordedStep sleep_step(int32_t seq, std::string key, std::optional<int64_t> wake_at) {
  return RecordedStep{"job1", seq, std::move(key), StepKind::Sleep, std::nullopt, wake_at, 1};
}

StepSequence sequence_of(std::vector<RecordedStep> steps) { return StepSequence("job1", std::move(steps)); }

// The two replays consume records 0 and 1, so the third begin finds the cursor at the end and
// becomes new. Its number comes from the name's occurrences and its position from step_count; both
// are 2 here, but they are counted separately.
TEST(StepSequence, NumberedStepsReplayInOrderThenANewOneTakesTheNextPosition) {
  StepSequence s = sequence_of({run_step(0, "fetch#0", "a"), run_step(1, "fetch#1", std::nullopt)});
  auto first = s.begin_run_step("fetch", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<StepSequence::Memoized>(*first).result, "a");
  auto second = s.begin_run_step("fetch", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<StepSequence::Memoized>(*second).step_key, "fetch#1");
  EXPECT_EQ(std::get<StepSequence::Memoized>(*second).result, "");  // no stored result replays as empty
  auto third = s.begin_run_step("fetch", std::nullopt);
  ASSERT_TRUE(third);
  const auto& run = std::get<StepSequence::Run>(*third);
  EXPECT_EQ(run.step_key, "fetch#2");
  EXPECT_EQ(run.position, 2u);
  EXPECT_EQ(s.pending(), (PendingStep{"fetch#2", 2, StepKind::Run}));
  EXPECT_TRUE(s.unreached_keys().empty());
}

// A plain save asks for save#0 while the cursor is at fetch#0. That save#0 exists at position 1
// does not help, since numbered steps are not searched for further on.
TEST(StepSequence, ReorderedStepsReportTheFiveLineSequenceChange) {
  StepSequence s = sequence_of({run_step(0, "fetch#0"), run_step(1, "save#0")});
  auto r = s.begin_run_step("save", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::StepSequenceChanged);
  EXPECT_EQ(r.error().message(),
            "step sequence changed for job job1 at position 0\n"
            "  recorded: fetch#0, save#0\n"
            "  running:  save#0\n"
            "  step 0 was 'fetch#0', now 'save#0'\n"
            "A memoized result would answer a different question than the step asking for it. Drain or dead-letter "
            "this task's in-flight jobs before deploying a change to its step sequence.");
  // The mismatch returns before a pending step is set.
  EXPECT_FALSE(s.pending());
}

// The keyed lookup goes straight to index 3 although records 0 to 2 were not replayed, so the kind
// is the only difference. The reported position is that of the matching record, not of the cursor.
TEST(StepSequence, AKindChangeNamesBothKindsWithTheFullKey) {
  StepSequence s = sequence_of({run_step(0, "a#0"), run_step(1, "b#0"), run_step(2, "c#0"), run_step(3, "charge:a")});
  auto r = s.begin_sleep_step("charge", "a", 0);
  ASSERT_FALSE(r);
  const StepSequenceChanged* change = r.error().sequence_changed();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->position, 3u);
  EXPECT_EQ(change->was, "'charge:a' as a run step");
  EXPECT_EQ(change->now, "'charge:a' as a sleep step");
  EXPECT_EQ(change->recorded, "a#0, b#0, c#0, charge:a");
  EXPECT_EQ(change->running, "charge:a");
}

// The keyed step takes position 2, behind both records, and leaves the cursor at 0. The plain save
// that follows is therefore compared with fetch#0 and fails at position 0, although save#0 is
// recorded at 1.
TEST(StepSequence, AnUnrecordedKeyIsNewWhileNumberedRecordsWaitThenTheNextNumberedStepMustMatch) {
  StepSequence s = sequence_of({run_step(0, "fetch#0"), run_step(1, "save#0")});
  auto keyed = s.begin_run_step("charge", "x");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(std::get<StepSequence::Run>(*keyed).position, 2u);
  ASSERT_TRUE(s.check_commit_in_turn("charge:x", 2, StepKind::Run));
  s.step_count += 1;
  auto numbered = s.begin_run_step("save", std::nullopt);
  ASSERT_FALSE(numbered);
  EXPECT_EQ(numbered.error().sequence_changed()->position, 0u);
  EXPECT_EQ(numbered.error().sequence_changed()->running, "charge:x, save#0");
}

// Both kinds of begin are refused while fetch#0 is uncommitted, and the refusal must change
// nothing.
TEST(StepSequence, ABeginWhileAStepIsPendingFailsAndKeepsIt) {
  StepSequence s = sequence_of({});
  ASSERT_TRUE(s.begin_run_step("fetch", std::nullopt));
  auto run = s.begin_run_step("save", std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(),
            "config error: step 'save#0' of job job1 started while step 'fetch#0' is still uncommitted");
  // With neither name nor key the step is named "sleep" and numbered like any other.
  auto nap = s.begin_sleep_step(std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(nap);
  EXPECT_EQ(nap.error().message(),
            "config error: step 'sleep#0' of job job1 started while step 'fetch#0' is still uncommitted");
  EXPECT_EQ(s.pending(), (PendingStep{"fetch#0", 0, StepKind::Run}));
  // The refused begins did not count as occurrences.
  ASSERT_TRUE(s.check_commit_in_turn("fetch#0", 0, StepKind::Run));
  s.step_count += 1;
  // The key is save#0, not save#1, and is not reported as used twice: the pending check runs
  // before keys and occurrences are recorded.
  EXPECT_EQ(std::get<StepSequence::Run>(*s.begin_run_step("save", std::nullopt)).step_key, "save#0");
}

// A replay leaves nothing pending, so the second begin gets past that check and is stopped by the
// set of used keys.
TEST(StepSequence, AKeyUsedTwiceInOneAttemptFailsEvenAfterAReplay) {
  StepSequence s = sequence_of({run_step(0, "charge:a")});
  ASSERT_TRUE(s.begin_run_step("charge", "a"));
  auto twice = s.begin_run_step("charge", "a");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "config error: step key 'charge:a' was used twice in one attempt of job job1; give each keyed step a "
            "key of its own");
}

TEST(StepSequence, CommitsOutOfTurnKeepThePendingStep) {
  StepSequence s = sequence_of({});
  ASSERT_TRUE(s.begin_run_step("fetch", std::nullopt));
  struct Case {
    std::string key;
    uint32_t position;
    StepKind kind;
  };
  // Each case differs from the pending step in exactly one field, which shows that key, position
  // and kind are all compared.
  const Case wrong[] = {{"fetch#1", 0, StepKind::Run}, {"fetch#0", 1, StepKind::Run}, {"fetch#0", 0, StepKind::Sleep}};
  for (const Case& c : wrong) {
    auto r = s.check_commit_in_turn(c.key, c.position, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config error: step '" + c.key + "' of job job1 was committed out of turn");
    EXPECT_TRUE(s.pending());
  }
  EXPECT_TRUE(s.check_commit_in_turn("fetch#0", 0, StepKind::Run));
  EXPECT_FALSE(s.pending());
  EXPECT_FALSE(s.check_commit_in_turn("fetch#0", 0, StepKind::Run));  // nothing pending any more
}

TEST(StepSequence, ARecordedSleepReplaysByItsDeadline) {
  struct Case {
    int64_t now;
    bool elapsed;
  };
  // Each clock value needs a fresh sequence, because a begin consumes the record. The deadline
  // itself, 1000, already counts as elapsed.
  for (const Case& c : {Case{999, false}, Case{1000, true}, Case{5000, true}}) {
    StepSequence s = sequence_of({sleep_step(0, "sleep#0", 1000)});
    auto r = s.begin_sleep_step(std::nullopt, std::nullopt, c.now);
    ASSERT_TRUE(r);
    if (c.elapsed) {
      EXPECT_EQ(std::get<StepSequence::Elapsed>(*r).wake_at, 1000);
      EXPECT_FALSE(s.pending());
    } else {
      EXPECT_EQ(std::get<StepSequence::StillSleeping>(*r).position, 0u);
      EXPECT_EQ(s.pending(), (PendingStep{"sleep#0", 0, StepKind::Sleep}));
    }
    // Consumed in both outcomes: a sleep that is still running was reached by this attempt and
    // must not be reported as unreached.
    EXPECT_TRUE(s.consumed(0));
  }
}

// The key and kind match, so this is a divergence and not a sequence change. It fails before the
// record is consumed, which is why nap#0 is still listed as unreached.
TEST(StepSequence, ARecordedSleepWithoutDeadlineDivergesAndStaysUnconsumed) {
  StepSequence s = sequence_of({sleep_step(0, "nap#0", std::nullopt)});
  auto r = s.begin_sleep_step("nap", std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::StepDivergence);
  EXPECT_EQ(r.error().message(),
            "step divergence on job job1 at position 0: expected a sleep step with a deadline, found 'nap#0' with none");
  EXPECT_FALSE(s.consumed(0));
  EXPECT_EQ(s.unreached_keys(), std::vector<std::string>{"nap#0"});
}

// step_count is set by hand to stand at the limit without building that many records. 2147483647
// is still a valid position; one more is refused, before the cast to 32 bits.
TEST(StepSequence, NoNewPositionPastTheLargestSignedThirtyTwoBitNumber) {
  StepSequence s = sequence_of({});
  s.step_count = 2147483647;
  EXPECT_TRUE(s.begin_run_step("a", std::nullopt));
  StepSequence full = sequence_of({});
  full.step_count = 2147483648ull;
  auto r = full.begin_run_step("a", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config error: job job1 asked for more steps than a sequence can hold");
}

TEST(StepWindow, ShowsFiveEitherSideOfTheFocus) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("s" + std::to_string(i));
  std::string middle;
  // Builds "s15, s16, ..., s25": the focus 20 with five items on each side, eleven in all.
  for (int i = 15; i <= 25; ++i) middle += (i > 15 ? ", s" : "s") + std::to_string(i);
  struct Case {
    std::vector<std::string> items;
    size_t focus;
    std::string want;
  };
  // At focus 0 the window is items 0 to 5, so 34 of 40 follow. At focus 39 it starts at 34 and has
  // no tail. Three items fit whole, so neither marker appears.
  const Case cases[] = {
      {{}, 0, "(none)"},
      {forty, 20, kMore + "(15 earlier), " + middle + ", " + kMore + "(14 more)"},
      {forty, 0, "s0, s1, s2, s3, s4, s5, " + kMore + "(34 more)"},
      {forty, 39, kMore + "(34 earlier), s34, s35, s36, s37, s38, s39"},
      {{"a", "b", "c"}, 1, "a, b, c"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_step_window(c.items, c.focus), c.want);
}

}  // namespace
}  // namespace tarvon
