/*
 * Checks the breaker at three levels: single operations against a table of expected records, step
 * functions at their exact time and count limits, and whole sequences run through a store. The
 * fake store keeps records in a map and a manual clock sets the time, so results do not depend on
 * real time. Small builders make records in each state from one set of default settings, and the
 * expected numbers in the tests follow from those defaults. The last tests cover absent records,
 * failing reads and failing saves.
 */
#include "core/storage/circuit_breaker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarvon {
namespace {

// An in-memory store with the two breaker operations, counting calls and
// failing on demand.
struct FakeBreakerStore {
  // Mutable because the breaker functions take the store by const reference and call const
  // operations, yet the fake has to record what they do.
  mutable std::map<std::string, CircuitBreakerState> rows;
  mutable int reads = 0;
  mutable int saves = 0;
  bool fail_read = false;
  bool fail_save = false;

  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task) const {
    ++reads;
    if (fail_read) return fail(CoreError::storage("read failed"));
    auto it = rows.find(std::string(task));
    // An absent row is a successful read holding an empty optional, which the breaker functions
    // treat differently from a failed read.
    if (it == rows.end()) return std::optional<CircuitBreakerState>{};
    return std::optional<CircuitBreakerState>{it->second};
  }
  Result<void> save_circuit_breaker(const CircuitBreakerState& s) const {
    // Fails before the count and the write, so `saves` counts only saves that took effect and the
    // old row stays.
    if (fail_save) return fail(CoreError::storage("save failed"));
    ++saves;
    rows[s.task_name] = s;
    return {};
  }
  // Throws when the task has no row, so a test that expects a record cannot pass by reading a
  // blank one.
  const CircuitBreakerState& row(const std::string& task = "t") const { return rows.at(task); }
};

// The defaults most tests reason with: 3 failures at most 1000 ms apart open, the cooldown is 5000
// ms, and 4 successes out of 5 probes meet the rate of 0.8.
BreakerSettings settings(int32_t threshold = 3, int64_t window = 1000, int64_t cooldown = 5000, int32_t probes = 5,
                         double rate = 0.8) {
  BreakerSettings s;
  s.threshold = threshold;
  s.window_ms = window;
  s.cooldown_ms = cooldown;
  s.half_open_max_probes = probes;
  s.half_open_success_rate = rate;
  return s;
}

CircuitBreakerState base() { return new_breaker_record("t", settings()); }

CircuitBreakerState closed(int32_t failures, std::optional<int64_t> last) {
  CircuitBreakerState s = base();
  s.failure_count = failures;
  s.last_failure_at = last;
  return s;
}

// The state is written as a plain number here and in half(), so these tests also pin the numbers
// that go into stored records.
CircuitBreakerState open(int32_t failures, std::optional<int64_t> last, std::optional<int64_t> opened) {
  CircuitBreakerState s = closed(failures, last);
  s.state = 1;
  s.opened_at = opened;
  return s;
}

// Keeps the opening at 1000 and the last failure at 900 with a count of 3, because turning
// half-open leaves those fields alone.
CircuitBreakerState half(int64_t half_at, int32_t probes, int32_t successes, int32_t failures) {
  CircuitBreakerState s = open(3, 900, 1000);
  s.state = 2;
  s.half_open_at = half_at;
  s.half_open_probe_count = probes;
  s.half_open_success_count = successes;
  s.half_open_failure_count = failures;
  return s;
}

// Takes the record by value and returns the changed copy, so a table row can adjust a field inside
// one expression without touching the record it started from.
template <typename F>
CircuitBreakerState with(CircuitBreakerState s, F change) {
  change(s);
  return s;
}

// ---------------------------------------------------------------------------
// The transition table, one row per (state, event, condition).

enum class Event { Register, Allow, Failure, Success };

// One operation on one record. An empty `before` means the task has no record yet, and `allowed`
// is true in the rows for other events, matching the initial value in the test body.
struct Transition {
  const char* name;
  std::optional<CircuitBreakerState> before;
  Event event;
  int64_t now;
  bool allowed;                                // Allow only
  std::optional<CircuitBreakerState> written;  // nullopt: nothing saved
};

// Lets gtest print a failing row by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Transition& t) { return os << t.name; }

std::vector<Transition> transitions() {
  // The failure instant 900 is left in place, since a reset to closed keeps it.
  const CircuitBreakerState reset_from_open = with(open(4, 900, 1000), [](auto& s) {
    s.state = 0;
    s.failure_count = 0;
    s.opened_at.reset();
  });
  // Each written record is spelled out in full. For example, closed(2, 900) failing at 1500 is 600
  // ms after the last failure, so the count reaches 3 and the record becomes open(3, 1500, 1500).
  // The row that turns half-open starts with a stale probe count of 7 to show that it is cleared.
  return {
      {"none_register_creates_closed", std::nullopt, Event::Register, 0, true, base()},
      {"existing_register_writes_nothing", closed(2, 900), Event::Register, 0, true, std::nullopt},
      {"closed_allow_passes", closed(2, 900), Event::Allow, 1500, true, std::nullopt},
      {"closed_failure_below_threshold", closed(1, 900), Event::Failure, 1500, true, closed(2, 1500)},
      {"closed_failure_reaches_threshold", closed(2, 900), Event::Failure, 1500, true, open(3, 1500, 1500)},
      {"closed_success_with_failures_resets", closed(2, 900), Event::Success, 1500, true, closed(0, 900)},
      {"closed_success_without_failures", closed(0, 900), Event::Success, 1500, true, std::nullopt},
      {"open_allow_in_cooldown_refuses", open(3, 900, 1000), Event::Allow, 5999, false, std::nullopt},
      {"open_allow_after_cooldown_half_opens", with(open(3, 900, 1000), [](auto& s) { s.half_open_probe_count = 7; }),
       Event::Allow, 6000, true, half(6000, 0, 0, 0)},
      {"open_failure_counts", open(3, 900, 1000), Event::Failure, 2000, true, open(4, 2000, 1000)},
      {"open_success_resets", open(4, 900, 1000), Event::Success, 2000, true, reset_from_open},
      {"half_allow_probe_left", half(6000, 2, 1, 0), Event::Allow, 6001, true, half(6000, 3, 1, 0)},
      {"half_allow_all_out_in_cooldown", half(6000, 5, 0, 0), Event::Allow, 10999, false, std::nullopt},
      {"half_allow_all_out_after_cooldown_opens", half(6000, 5, 2, 1), Event::Allow, 11000, false,
       open(3, 900, 11000)},
      {"half_failure_last_outcome_opens", half(6000, 5, 4, 0), Event::Failure, 7000, true, open(4, 7000, 7000)},
      {"half_failure_rate_unreachable_opens", half(6000, 5, 1, 1), Event::Failure, 7000, true, open(4, 7000, 7000)},
      {"half_failure_otherwise_counts", half(6000, 3, 1, 0), Event::Failure, 7000, true,
       with(half(6000, 3, 1, 1), [](auto& s) {
         // A half-open failure is counted twice: in the half-open counter, and in the overall
         // count, which goes from 3 to 4 with a new last instant.
         s.failure_count = 4;
         s.last_failure_at = 7000;
       })},
      {"half_success_outcomes_left", half(6000, 3, 1, 1), Event::Success, 7000, true, half(6000, 3, 2, 1)},
      {"half_success_rate_met_closes", half(6000, 5, 4, 0), Event::Success, 7000, true,
       with(closed(0, 900), [](auto&) {})},
      {"half_success_rate_missed_opens", half(6000, 5, 2, 2), Event::Success, 7000, true, open(3, 900, 7000)},
      {"unknown_state_allows_as_closed", with(closed(0, std::nullopt), [](auto& s) { s.state = 7; }), Event::Allow,
       1, true, std::nullopt},
      {"unknown_state_failure_keeps_number", with(closed(0, std::nullopt), [](auto& s) { s.state = 7; }),
       Event::Failure, 100, true, with(closed(1, 100), [](auto& s) { s.state = 7; })},
  };
}

class BreakerTransition : public ::testing::TestWithParam<Transition> {};

TEST_P(BreakerTransition, FollowsTable) {
  const Transition& t = GetParam();
  FakeBreakerStore store;
  // The row is put in directly rather than through a save, so `saves` still starts at 0.
  if (t.before) store.rows["t"] = *t.before;
  ManualClock clock(t.now);
  bool allowed = true;
  switch (t.event) {
    case Event::Register:
      // Uses the same settings as base(), which is the record the table expects to be created.
      ASSERT_TRUE(register_breaker(store, "t", settings()));
      break;
    case Event::Allow: {
      auto r = allow_through_breaker(store, "t", clock);
      // Stops before the dereference below if the operation failed.
      ASSERT_TRUE(r) << r.error().message();
      allowed = *r;
      break;
    }
    case Event::Failure:
      ASSERT_TRUE(record_breaker_failure(store, "t", clock));
      break;
    case Event::Success:
      ASSERT_TRUE(record_breaker_success(store, "t", clock));
      break;
  }
  // Each operation must decide from a single read; a second one could see another worker's record.
  EXPECT_EQ(store.reads, 1);
  EXPECT_EQ(allowed, t.allowed);
  if (t.written) {
    EXPECT_EQ(store.saves, 1);
    // Compares the whole record, so a field changed by mistake fails the row just as a wrong state
    // does.
    EXPECT_EQ(store.row(), *t.written);
  } else {
    EXPECT_EQ(store.saves, 0);
    if (t.before) {
      // Together with the zero save count, this shows the stored row was left as it was.
      EXPECT_EQ(store.row(), *t.before);
    }
  }
}

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, BreakerTransition, ::testing::ValuesIn(transitions()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Boundaries.

TEST(BreakerWindow, FailureExactlyWindowAfterCountsInRowOneMsLaterRestarts) {
  // window 1000: last failure at 900.
  auto at_edge = breaker_failure_step(closed(1, 900), 1900);
  // 1900 - 900 is exactly the window of 1000, and the limit itself is included.
  ASSERT_TRUE(at_edge);
  EXPECT_EQ(at_edge->failure_count, 2);
  auto past = breaker_failure_step(closed(1, 900), 1901);
  ASSERT_TRUE(past);
  // One millisecond later the earlier failure no longer counts, but the new one does, so the count
  // is 1 and not 0.
  EXPECT_EQ(past->failure_count, 1);
  EXPECT_EQ(past->last_failure_at, 1901);
  EXPECT_EQ(past->state, 0);
}

TEST(BreakerWindow, FirstFailureWithoutEarlierOneStartsAtOne) {
  // The stored count of 2 is ignored because there is no instant to measure the window from.
  auto r = breaker_failure_step(closed(2, std::nullopt), 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure_count, 1);
}

TEST(BreakerWindow, FailureCountSaturates) {
  CircuitBreakerState s = closed(std::numeric_limits<int32_t>::max(), 900);
  // With the threshold also at the maximum, the saturated count can still reach it and open the
  // breaker.
  s.threshold = std::numeric_limits<int32_t>::max();
  auto r = breaker_failure_step(s, 901);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure_count, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(r->state, 1);
  // The record is open now, so this covers the other path that adds to the count.
  auto o = breaker_failure_step(*r, 902);
  EXPECT_EQ(o->failure_count, std::numeric_limits<int32_t>::max());
}

TEST(BreakerCooldown, OpenTurnsHalfOpenExactlyAtCooldown) {
  // cooldown 5000, opened at 1000.
  EXPECT_FALSE(breaker_allow_step(open(3, 900, 1000), 5999).allow);
  // Both the exact end, 1000 + 5000, and the instant after it must turn the breaker.
  for (int64_t now : {6000, 6001}) {
    auto step = breaker_allow_step(open(3, 900, 1000), now);
    EXPECT_TRUE(step.allow) << now;
    ASSERT_TRUE(step.save) << now;
    EXPECT_EQ(step.save->state, 2);
    EXPECT_EQ(step.save->half_open_at, now);
    // The job that turns the breaker is not counted as a probe.
    EXPECT_EQ(step.save->half_open_probe_count, 0);
  }
}

TEST(BreakerCooldown, HalfOpenWithProbesOutReopensExactlyAtCooldown) {
  // At 10999 only 4999 ms have passed since 6000, so the refusal leaves the record unwritten.
  EXPECT_FALSE(breaker_allow_step(half(6000, 5, 0, 0), 10999).save);
  for (int64_t now : {11000, 11001}) {
    auto step = breaker_allow_step(half(6000, 5, 0, 0), now);
    EXPECT_FALSE(step.allow);
    ASSERT_TRUE(step.save);
    EXPECT_EQ(step.save->state, 1);
    EXPECT_EQ(step.save->opened_at, now);
    // Opening again drops the half-open instant; the next turn sets a new one.
    EXPECT_FALSE(step.save->half_open_at);
  }
}

// A refusal says when its cooldown ends (cooldown 5000): an open breaker's
// from its opening, a probing one's (every probe out) from its half-open
// instant, one that opens again here from now; a pass says nothing.
TEST(BreakerCooldown, ARefusalSaysWhenItsCooldownEnds) {
  // `refused_until` is 0 in the cases that pass, the value the step leaves when it refuses
  // nothing.
  struct Case {
    const char* name;
    CircuitBreakerState state;
    int64_t now;
    bool allow;
    int64_t refused_until;
  };
  // The ends follow from the instants: 1000 + 5000 is 6000 and 6000 + 5000 is 11000. The breaker
  // that opens again at 11500 starts a new cooldown, which ends at 16500 rather than at 11000.
  const Case cases[] = {
      {"open", open(3, 900, 1000), 5999, false, 6000},
      {"open, turning half-open", open(3, 900, 1000), 6000, true, 0},
      {"probing, every probe out", half(6000, 5, 0, 0), 10999, false, 11000},
      {"probing, opening again", half(6000, 5, 0, 0), 11500, false, 16500},
      {"probing, a probe left", half(6000, 4, 0, 0), 7000, true, 0},
      {"closed", closed(1, 900), 7000, true, 0},
  };
  for (const Case& c : cases) {
    const BreakerAllowStep step = breaker_allow_step(c.state, c.now);
    EXPECT_EQ(step.allow, c.allow) << c.name;
    EXPECT_EQ(step.refused_until, c.refused_until) << c.name;
  }
}

TEST(BreakerCooldown, AbsentInstantsCountFromTheEpoch) {
  // Without an opening instant the elapsed time is `now` itself, so the cooldown ends at 5000.
  EXPECT_FALSE(breaker_allow_step(open(3, 900, std::nullopt), 4999).allow);
  EXPECT_TRUE(breaker_allow_step(open(3, 900, std::nullopt), 5000).allow);
  CircuitBreakerState h = half(0, 5, 0, 0);
  // half() always sets this instant, so it is removed here to get a half-open record without one.
  h.half_open_at.reset();
  EXPECT_FALSE(breaker_allow_step(h, 4999).save);
  // The job is refused in both cases; the save shows that the breaker opened again.
  EXPECT_TRUE(breaker_allow_step(h, 5000).save);
}

TEST(BreakerCooldown, OpenedInTheFarPastDoesNotOverflow) {
  // 0 minus the smallest int64_t does not fit in an int64_t, so the subtraction must saturate for
  // the cooldown to count as over.
  auto step = breaker_allow_step(open(3, 900, std::numeric_limits<int64_t>::min()), 0);
  EXPECT_TRUE(step.allow);
  // A future opened_at (clock stepped back) keeps refusing.
  EXPECT_FALSE(breaker_allow_step(open(3, 900, 1'000'000), 0).allow);
}

// ---------------------------------------------------------------------------
// Sequences through a store.

struct BreakerRun {
  // One registered task with its own store and clock. Time moves only when a test advances it, so
  // failures recorded one after another fall at the same instant and count as a row.
  FakeBreakerStore store;
  ManualClock clock{0};

  explicit BreakerRun(BreakerSettings s) {
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor or in a function that returns a value.
    EXPECT_TRUE(register_breaker(store, "t", s));
  }
  bool allow() { return allow_through_breaker(store, "t", clock).value(); }
  void failure() { ASSERT_TRUE(record_breaker_failure(store, "t", clock)); }
  void success() { ASSERT_TRUE(record_breaker_success(store, "t", clock)); }
  int32_t state() const { return store.row().state; }
  // Opens the breaker and lets the cooldown pass, then turns it half-open.
  void to_half_open() {
    while (state() == 0) failure();
    // The failures all happened at the current instant, so advancing by exactly one cooldown is
    // enough for the next job to turn the breaker.
    clock.advance(store.row().cooldown_ms);
    EXPECT_TRUE(allow());
    EXPECT_EQ(state(), 2);
  }
  // With no probe left to pass, the half-open breaker lets nothing through
  // and stays half-open until a cooldown (5000 ms) after it turned, then
  // opens again.
  void expect_reopens_a_cooldown_after_turning() {
    // Needs the clock to be where it was when the breaker turned; any earlier advance would shift
    // the end of the cooldown.
    clock.advance(4999);
    EXPECT_FALSE(allow());
    EXPECT_EQ(state(), 2);
    clock.advance(1);
    EXPECT_FALSE(allow());
    EXPECT_EQ(state(), 1);
  }
};

TEST(BreakerSequence, ThresholdOneOrLessOpensOnFirstFailure) {
  for (int32_t threshold : {1, 0, -5}) {
    BreakerRun run(settings(threshold));
    run.failure();
    // The first failure makes the count 1, which already reaches a threshold of 1, 0 or -5.
    EXPECT_EQ(run.state(), 1) << threshold;
    EXPECT_EQ(run.store.row().failure_count, 1);
    // The clock is still at 0, so this expects an instant that is present and equal to 0, not an
    // absent one.
    EXPECT_EQ(run.store.row().opened_at, 0);
  }
}

TEST(BreakerSequence, FiveProbesFirstFailureStaysSecondOpens) {
  BreakerRun run(settings());
  run.to_half_open();
  // No job was admitted as a probe here: outcomes are counted whether or not a probe was handed
  // out.
  run.failure();
  EXPECT_EQ(run.state(), 2);
  run.failure();
  EXPECT_EQ(run.state(), 1);
}

struct ProbeCase {
  const char* outcomes;  // 's' success, 'f' failure
  int32_t final_state;
};

class BreakerProbes : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(BreakerProbes, OutcomesDecide) {
  BreakerRun run(settings());
  run.to_half_open();
  for (const char* c = GetParam().outcomes; *c; ++c) {
    // Each string must end with the outcome that decides; an earlier decision fails here.
    EXPECT_EQ(run.state(), 2) << "before outcome " << (c - GetParam().outcomes);
    EXPECT_TRUE(run.allow());
    if (*c == 's') {
      run.success();
    } else {
      run.failure();
    }
  }
  // The last outcome must have left half-open, since the expected states are only 0 and 1.
  EXPECT_EQ(run.state(), GetParam().final_state);
  if (GetParam().final_state == 0) {
    EXPECT_EQ(run.store.row().failure_count, 0);
  }
}

// "sssfs" closes with 4 of 5. "ssssf" opens because a failure as the fifth outcome opens the
// breaker whatever came before. "sfsf" opens at its fourth outcome, when at most 3 of 5 could
// still succeed.
INSTANTIATE_TEST_SUITE_P(RateEightyOfFive, BreakerProbes,
                         ::testing::Values(ProbeCase{"sssss", 0}, ProbeCase{"sssfs", 0}, ProbeCase{"ssssf", 1},
                                           ProbeCase{"ff", 1}, ProbeCase{"fssss", 0}, ProbeCase{"sfsf", 1}),
                         // Named by the outcomes: the default name prints the case's bytes, a pointer among
                         // them, so each build gave the tests other names.
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.outcomes); });

TEST(BreakerSequence, UpToMaxProbesPlusOnePassPerHalfOpenPeriod) {
  BreakerRun run(settings());
  run.to_half_open();  // the turning job passes, not counted
  EXPECT_EQ(run.store.row().half_open_probe_count, 0);
  // No outcome is reported, so only the probe count limits the passes: five here and the turning
  // job before them make six.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run.allow()) << i;
  EXPECT_EQ(run.store.row().half_open_probe_count, 5);
  EXPECT_FALSE(run.allow());
  run.expect_reopens_a_cooldown_after_turning();
}

TEST(BreakerSequence, ZeroProbesOnlyTheTurningJobPasses) {
  for (double rate : {0.5, 1.0}) {
    BreakerRun run(settings(3, 1000, 5000, 0, rate));
    run.to_half_open();
    EXPECT_FALSE(run.allow());
    // With a limit of 0 the first outcome decides: one success out of one is a share of 1.0, which
    // meets even a rate of 1.0.
    run.success();
    EXPECT_EQ(run.state(), 0) << rate;
  }
  BreakerRun failing(settings(3, 1000, 5000, 0));
  failing.to_half_open();
  // The first failure is also the last outcome, so the breaker opens at once.
  failing.failure();
  EXPECT_EQ(failing.state(), 1);

  BreakerRun silent(settings(3, 1000, 5000, 0));
  silent.to_half_open();
  // With no outcome reported, only the cooldown ends the half-open period.
  silent.expect_reopens_a_cooldown_after_turning();
}

TEST(BreakerSequence, SuccessWhileOpenClosesAtOnce) {
  BreakerRun run(settings());
  run.to_half_open();
  run.failure();
  run.failure();
  ASSERT_EQ(run.state(), 1);
  // The success arrives with no time passed since the breaker opened, so the close does not depend
  // on the cooldown.
  run.success();
  EXPECT_EQ(run.state(), 0);
  EXPECT_EQ(run.store.row().failure_count, 0);
  // The reset clears the count but keeps the instant of the last failure.
  EXPECT_TRUE(run.store.row().last_failure_at);
}

TEST(BreakerSequence, RegisteringAgainKeepsStoredSettings) {
  BreakerRun run(settings(3));
  // Leaves a count of 1 in the record, so a second registration that replaced it would show in the
  // counters as well as in the settings.
  run.failure();
  const CircuitBreakerState before = run.store.row();
  ASSERT_TRUE(register_breaker(run.store, "t", settings(9, 1, 2, 3, 0.1)));
  EXPECT_EQ(run.store.row(), before);
}

TEST(BreakerSequence, HealthyTaskCostsOneReadAndNoWrite) {
  BreakerRun run(settings());
  // Registration has already saved once, so the loop is measured against this number rather than
  // 0.
  const int saves = run.store.saves;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run.allow());
    run.success();
  }
  EXPECT_EQ(run.store.saves, saves);
}

// ---------------------------------------------------------------------------
// No record and store failures.

TEST(BreakerStore, TaskWithoutRecordPassesAndWritesNothing) {
  FakeBreakerStore store;
  ManualClock clock(10);
  EXPECT_EQ(allow_through_breaker(store, "x", clock), true);
  EXPECT_TRUE(record_breaker_failure(store, "x", clock));
  EXPECT_TRUE(record_breaker_success(store, "x", clock));
  EXPECT_EQ(store.saves, 0);
  EXPECT_TRUE(store.rows.empty());
}

TEST(BreakerStore, FailedReadIsReturnedAndNothingWritten) {
  FakeBreakerStore store;
  // The cooldown is long over at 99999, so with a working read the call would have written a
  // half-open record.
  store.rows["t"] = open(3, 900, 1000);
  store.fail_read = true;
  ManualClock clock(99999);
  EXPECT_EQ(allow_through_breaker(store, "t", clock).error().message(), "storage error: read failed");
  EXPECT_FALSE(record_breaker_failure(store, "t", clock));
  EXPECT_FALSE(record_breaker_success(store, "t", clock));
  // "u" has no record, and a failed read must not be taken for absence and create one.
  EXPECT_FALSE(register_breaker(store, "u", settings()));
  EXPECT_EQ(store.saves, 0);
}

TEST(BreakerStore, FailedSaveIsReturnedInsteadOfDecision) {
  FakeBreakerStore store;
  store.rows["t"] = open(3, 900, 1000);
  store.fail_save = true;
  ManualClock clock(99999);
  auto r = allow_through_breaker(store, "t", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: save failed");
  // The breaker is still open, because the turn to half-open was never stored.
  EXPECT_EQ(store.row().state, 1);
  EXPECT_FALSE(record_breaker_failure(store, "t", clock));
  EXPECT_FALSE(record_breaker_success(store, "t", clock));
  EXPECT_FALSE(register_breaker(store, "u", settings()));
  // A refusal that writes nothing needs no save.
  store.rows["t"] = open(3, 900, 99999);
  // Opened at the clock's own instant, so no cooldown time has passed and the refusal never
  // reaches the failing save.
  EXPECT_EQ(allow_through_breaker(store, "t", clock), false);
}

TEST(BreakerSettingsDefaults, MatchTaskConfigurationDefaults) {
  // The tests above pass their own numbers through settings(), so this is the one that notices a
  // changed default.
  BreakerSettings s;
  EXPECT_EQ(s.window_ms, 60000);
  EXPECT_EQ(s.cooldown_ms, 300000);
  EXPECT_EQ(s.half_open_max_probes, 5);
  EXPECT_EQ(s.half_open_success_rate, 0.8);
}

}  // namespace
}  // namespace tarvon
