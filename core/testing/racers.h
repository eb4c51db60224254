// Threads that race for one thing at once, for tests of what exactly one of
// them may get. Header-only; tests only.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/core_error.h"

namespace tarvon::testing_support {

// How a race came out: how many racers got the thing, how many failed.
struct RaceOutcome {
  int winners = 0;
  int errors = 0;
};

// Runs `attempt(racer)` `rounds` times on each of `racers` threads at once;
// an attempt wins with true, loses with false, and fails with an error.
inline RaceOutcome race(int racers, const std::function<Result<bool>(int)>& attempt, int rounds = 1) {
  std::atomic<int> winners{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int racer = 0; racer < racers; ++racer) {
    threads.emplace_back([&, racer] {
      for (int round = 0; round < rounds; ++round) {
        auto r = attempt(racer);
        if (!r) {
          errors.fetch_add(1);
        } else if (*r) {
          winners.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return {winners.load(), errors.load()};
}

// Runs `attempt(racer)` once on each of `racers` threads at once and gives
// back what each attempt returned, in racer order.
template <typename Attempt>
auto results_of_racers(int racers, Attempt attempt) -> std::vector<decltype(attempt(0))> {
  using Outcome = decltype(attempt(0));
  std::vector<std::optional<Outcome>> outcomes(racers);
  std::vector<std::thread> threads;
  for (int racer = 0; racer < racers; ++racer) {
    threads.emplace_back([&, racer] { outcomes[racer].emplace(attempt(racer)); });
  }
  for (auto& t : threads) t.join();
  std::vector<Outcome> out;
  for (auto& o : outcomes) out.push_back(std::move(*o));
  return out;
}

}  // namespace tarvon::testing_support
