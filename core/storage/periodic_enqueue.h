// The job of one run of a due periodic task.
//
// build_periodic_enqueue turns a schedule into the request the maintenance
// tick hands to the unique enqueue: the entry's task, `args` as the payload
// (empty when absent), its queue and namespace, the given unique key, due at
// the run instant, with priority 0, 3 retries and a 300000 ms timeout. These
// three are fixed for periodic runs; a queue's own defaults do not apply.
// kwargs, the cron expression, the time zone and the schedule's state stay
// behind.
//
// periodic_unique_key is "periodic:<name>:<instant in decimal>": the same
// schedule and instant always give the same key, so a run enqueued through
// the unique enqueue exists at most once; another instant gives another key.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/periodic.h"
#include "core/storage/enqueue_request.h"

namespace tarvon {

inline constexpr int32_t kPeriodicMaxRetries = 3;
inline constexpr int64_t kPeriodicTimeoutMs = 300000;

std::string periodic_unique_key(const PeriodicEntry& entry, int64_t run_at_ms);
EnqueueRequest build_periodic_enqueue(const PeriodicEntry& entry, int64_t run_at_ms, std::string unique_key);

}  // namespace tarvon
