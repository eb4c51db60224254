/*
 * Takes a job back out of the three in-flight maps through one shared lookup, and holds the abort
 * that the header's collecting template reaches on an empty slot.
 */
#include "core/storage/bookkeeping.h"

#include <cstdlib>

#include "core/base/log.h"

namespace tarvon {
namespace {

template <typename Map, typename Key>
void lower(Map& map, const Key& key) {
  if (map.empty()) return;
  auto it = map.find(key);
  // Writing through the iterator, not operator[], keeps an unknown key from being inserted.
  if (it != map.end()) it->second -= 1;
}

}  // namespace

void release_in_flight_counts(InFlightCounts& counts, const Job& job) {
  lower(counts.by_task, job.task_name);
  lower(counts.by_queue, job.queue);
  lower(counts.by_namespace, job.ns);
}

void empty_outcome_slot() {
  log_error("tarvon_core::scheduler::result_handler", "every result yields an outcome");
  std::abort();
}

}  // namespace tarvon
