// The scheduler's per-tick bookkeeping around dispatch and result handling.
//
// InFlightCounts holds, for one poll tick, how many jobs of each task, queue
// and namespace the tick's running limits treat as running. The poller fills
// an entry from the store the first time it needs the key; a job it claimed
// and then did not hand to a worker is taken back out with
// release_in_flight_counts, so later jobs of the same tick see the right
// counts. collect_result_outcomes turns a finished result batch's outcome
// slots into the list of outcomes, in batch order.
//
// Both run on the thread that owns the counters or the slots; neither locks,
// touches a store or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/job.h"

namespace tarvon {

struct InFlightCounts {
  std::unordered_map<std::string, int64_t> by_task;
  std::unordered_map<std::string, int64_t> by_queue;
  // An absent namespace is a key of its own, apart from the empty text.
  std::unordered_map<std::optional<std::string>, int64_t> by_namespace;
};

// Lowers by one each entry held for the job's task, queue and namespace.
// A key the map does not hold is left alone (nothing is inserted); an entry
// at 0 goes to -1. No allocation.
void release_in_flight_counts(InFlightCounts& counts, const Job& job);

// Stops the process: an outcome slot was left empty, a defect of the caller.
[[noreturn]] void empty_outcome_slot();

// Moves every slot's outcome into the result, same length and order. Every
// slot must hold an outcome ("every result yields an outcome"); an empty one
// stops the process.
template <typename Outcome>
std::vector<Outcome> collect_result_outcomes(std::vector<std::optional<Outcome>>&& slots) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(slots.size());
  for (std::optional<Outcome>& slot : slots) {
    if (!slot) empty_outcome_slot();
    outcomes.push_back(std::move(*slot));
  }
  return outcomes;
}

}  // namespace tarvon
