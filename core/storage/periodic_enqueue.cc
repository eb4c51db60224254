/*
 * Derives the unique key of one periodic run and builds its enqueue request. The builder takes the
 * key as given and does not check it against the entry or instant.
 */
#include "core/storage/periodic_enqueue.h"

#include <utility>

namespace tarvon {

std::string periodic_unique_key(const PeriodicEntry& entry, int64_t run_at_ms) {
  return "periodic:" + entry.name + ":" + std::to_string(run_at_ms);
}

EnqueueRequest build_periodic_enqueue(const PeriodicEntry& entry, int64_t run_at_ms, std::string unique_key) {
  EnqueueRequest r;
  r.task_name = entry.task_name;
  // Absent and empty args become the same payload.
  r.payload = entry.args.value_or(Bytes());
  r.queue = entry.queue;
  r.ns = entry.ns;
  r.unique_key = std::move(unique_key);
  r.scheduled_at = run_at_ms;
  r.priority = 0;
  r.max_retries = kPeriodicMaxRetries;
  r.timeout_ms = kPeriodicTimeoutMs;
  return r;
}

}  // namespace tarvon
