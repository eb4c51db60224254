// Threads that race for one thing at once, for tests of what exactly one of
// them may get. Header-only; tests only.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon::testing_support {

// How a race came out: how many racers got the thing, how many failed.
struct RaceOutcome {
  int winners = 0;
  int errors = 0;
};

// Runs `attempt(racer)` once on each of `racers` threads at once; an attempt
// wins with true, loses with false, and fails with an error.
inline RaceOutcome race(int racers, const std::function<Result<bool>(int)>& attempt) {
  std::atomic<int> winners{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int racer = 0; racer < racers; ++racer) {
    threads.emplace_back([&, racer] {
      auto r = attempt(racer);
      if (!r) {
        errors.fetch_add(1);
      } else if (*r) {
        winners.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return {winners.load(), errors.load()};
}

}  // namespace tarvon::testing_support
