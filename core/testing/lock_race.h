// Processes, each with a store of its own, racing for one named lock over
// many rounds: at no moment do two of them hold it.
//
// Each holder writes "E <racer>" to the pipe they all share once it has the
// lock and "L <racer>" before it lets go, so the pipe's order is the order
// of the holds: a second holder would show as an "E" between another's "E"
// and "L". Holders let go by releasing the lock or by letting it lapse in
// place, so the next one comes in through a fresh take and through the
// takeover of a lapsed lock alike. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/child_processes.h"

namespace tarvon::testing_support {

inline constexpr int kLockRacers = 8;
// Holds each racer must reach, and the attempts it may spend on them.
inline constexpr int kLockHoldsEach = 15;
inline constexpr int kLockMaxAttempts = 200'000;
inline constexpr int64_t kLockTtlMs = 600'000;

// The body of one racer process on its own `store`.
template <typename Store>
int race_for_lock(const ChildProcess& child, Store& store) {
  const std::string me = std::to_string(child.index());
  const std::string owner = "racer-" + me;
  int holds = 0;
  for (int attempt = 0; attempt < kLockMaxAttempts && holds < kLockHoldsEach; ++attempt) {
    auto got = store.acquire_lock("one", owner, kLockTtlMs);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", owner.c_str(), got.error().message().c_str());
      return kChildStoreError;
    }
    if (!*got) continue;
    if (!child.report("E " + me)) return kChildReportFailed;
    // While held, the lock names this racer.
    auto held = store.get_lock_info("one");
    if (!held || !*held || (*held)->owner_id != owner) return kChildLostWhileHolding;
    if (!child.report("L " + me)) return kChildReportFailed;
    // Every other hold ends by lapsing in place instead of being released:
    // the next holder then takes a lapsed lock over.
    auto let_go = holds % 2 == 0 ? store.release_lock("one", owner) : store.extend_lock("one", owner, 0);
    if (!let_go || !*let_go) return kChildLetGoRefused;
    ++holds;
  }
  return holds == kLockHoldsEach ? kChildDone : kChildTooFewHolds;
}

// Checks a run of kLockRacers racer processes: each exited done, and
// replayed in pipe order each "E" found the lock free and each "L" came
// from the racer that held it.
inline void expect_lock_held_in_turn(const ChildRun& run) {
  ASSERT_EQ(run.exits.size(), static_cast<size_t>(kLockRacers));
  for (int r = 0; r < kLockRacers; ++r) {
    EXPECT_EQ(run.exits[static_cast<size_t>(r)], kChildDone) << "racer process " << r;
  }
  std::optional<int> holder;
  std::vector<int> holds(kLockRacers, 0);
  int line_no = 0;
  for (const std::string& line : run.lines) {
    ++line_no;
    std::istringstream in(line);
    char what = 0;
    int racer = -1;
    ASSERT_TRUE(in >> what >> racer) << "line " << line_no << ": " << line;
    ASSERT_GE(racer, 0);
    ASSERT_LT(racer, kLockRacers);
    if (what == 'E') {
      ASSERT_EQ(holder, std::nullopt) << "line " << line_no << ": racer " << racer << " entered while racer "
                                      << holder.value_or(-1) << " held the lock";
      holder = racer;
      ++holds[static_cast<size_t>(racer)];
    } else {
      ASSERT_EQ(what, 'L') << "line " << line_no;
      ASSERT_EQ(holder, racer) << "line " << line_no;
      holder.reset();
    }
  }
  EXPECT_EQ(holder, std::nullopt);
  EXPECT_EQ(line_no, 2 * kLockRacers * kLockHoldsEach);
  for (int r = 0; r < kLockRacers; ++r) EXPECT_EQ(holds[static_cast<size_t>(r)], kLockHoldsEach) << "racer " << r;
}

}  // namespace tarvon::testing_support
