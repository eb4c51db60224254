// loop_settled: waits until a run loop has handled all that came before the
// call (signals, listener deliveries, a move of its clock) and sleeps in its
// wait again, so that a test reads what the loop did without guessing how
// long a busy machine needs for it.
//
// A sleep the loop starts after the call may still follow a look at its
// sources made before the call; the one after that follows a look made
// after it. Each nudge makes a sleeping loop look again, which changes
// nothing when nothing came, so the two sleeps come at once on an idle loop
// and as soon as the loop is done on a busy one.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/scheduler/loop_probe.h"

namespace tarvon::testing {

// False when the loop did not settle within `bound` (a loop that never
// gets back to its wait).
inline bool loop_settled(LoopProbe& probe, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const uint64_t start = probe.sleeps();
  const auto until = std::chrono::steady_clock::now() + bound;
  while (probe.sleeps() < start + 2) {
    if (std::chrono::steady_clock::now() > until) return false;
    probe.nudge();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace tarvon::testing
