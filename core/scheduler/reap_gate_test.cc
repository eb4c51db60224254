#include "core/scheduler/reap_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvon {
namespace {

constexpr int64_t kWindow = 30'000;

// Steps of one worker's heartbeats (at `at` ms since the run started) and
// whether it may take others for dead at each.
struct Step {
  enum Kind { Beat, Failed, Gone, Look } kind;
  int64_t at;
  bool may_reap;
};

void run(const char* name, std::initializer_list<Step> steps) {
  SCOPED_TRACE(name);
  ReapGate gate(0);
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Beat: gate.note_beat(s.at, false, kWindow); break;
      case Step::Gone: gate.note_beat(s.at, true, kWindow); break;
      case Step::Failed: gate.note_failed_beat(); break;
      case Step::Look: break;
    }
    EXPECT_EQ(gate.may_reap(s.at, kWindow), s.may_reap) << "at " << s.at;
  }
}

TEST(ReapGateTest, HoldsAfterItsOwnBeatsLapsedUntilAWindowAfterTheReturn) {
  run("a run without heartbeats is never held", {{Step::Look, 0, true}, {Step::Look, 600'000, true}});
  run("regular beats", {{Step::Beat, 5'000, true}, {Step::Beat, 10'000, true}, {Step::Look, 14'000, true}});
  run("a beat that fails holds until the next one",
      {{Step::Beat, 5'000, true}, {Step::Failed, 10'000, false}, {Step::Beat, 15'000, true}});
  // An outage of 40 s: no beat reaches the store, then one does; reaping
  // resumes a window after it.
  run("an outage longer than the window",
      {{Step::Beat, 5'000, true},
       {Step::Failed, 10'000, false},
       {Step::Failed, 40'000, false},
       {Step::Beat, 50'000, false},
       {Step::Beat, 60'000, false},
       {Step::Beat, 70'000, false},
       {Step::Look, 79'999, false},
       {Step::Beat, 80'000, true}});
  // A beat stuck in a call for longer than half the window holds as well,
  // and nothing is reaped while the last beat is that old.
  run("a stuck beat", {{Step::Beat, 5'000, true},
                       {Step::Look, 20'001, false},
                       {Step::Beat, 25'000, false},
                       {Step::Beat, 35'000, false},
                       {Step::Beat, 45'000, false},
                       {Step::Look, 54'999, false},
                       {Step::Beat, 55'000, true}});
  run("the registry entry found gone", {{Step::Beat, 5'000, true},
                                        {Step::Gone, 10'000, false},
                                        {Step::Beat, 20'000, false},
                                        {Step::Beat, 30'000, false},
                                        {Step::Beat, 40'000, true}});
}

// Whether it may claim at each step: not once its beats stood still for
// more than half the window without failing (the process was stopped, or a
// beat was stuck), until a beat lands; never once its entry was found lost.
TEST(ReapGateTest, ClaimsWaitForABeatAfterTheBeatsStoodStillAndStopForALostEntry) {
  struct ClaimStep {
    enum Kind { Beat, Failed, Lost, Look } kind;
    int64_t at;
    bool may_claim;
  };
  struct Case {
    const char* name;
    std::vector<ClaimStep> steps;
  };
  const Case cases[] = {
      {"a run without heartbeats", {{ClaimStep::Look, 0, true}, {ClaimStep::Look, 600'000, true}}},
      {"regular beats",
       {{ClaimStep::Beat, 5'000, true}, {ClaimStep::Beat, 10'000, true}, {ClaimStep::Look, 25'000, true}}},
      {"stopped past half the window, then resumed",
       {{ClaimStep::Beat, 5'000, true}, {ClaimStep::Look, 20'001, false}, {ClaimStep::Look, 90'000, false},
        {ClaimStep::Beat, 90'001, true}}},
      // Failing beats are an outage's: the claims meet it themselves.
      {"beats that fail", {{ClaimStep::Beat, 5'000, true}, {ClaimStep::Failed, 10'000, true},
                           {ClaimStep::Look, 60'000, true}}},
      {"the entry lost", {{ClaimStep::Beat, 5'000, true}, {ClaimStep::Lost, 6'000, false},
                          {ClaimStep::Beat, 10'000, false}}},
  };
  for (const Case& c : cases) {
    ReapGate gate(0);
    for (const ClaimStep& step : c.steps) {
      switch (step.kind) {
        case ClaimStep::Beat: gate.note_beat(step.at, false, kWindow); break;
        case ClaimStep::Failed: gate.note_failed_beat(); break;
        case ClaimStep::Lost: gate.note_entry_lost(); break;
        case ClaimStep::Look: break;
      }
      EXPECT_EQ(gate.may_claim(step.at, kWindow), step.may_claim) << c.name << " at " << step.at;
    }
    EXPECT_EQ(gate.entry_lost(), std::string(c.name) == "the entry lost") << c.name;
  }
}

}  // namespace
}  // namespace tarvon
