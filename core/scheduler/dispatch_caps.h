// The concurrency caps a claimed job passes after the rate gates: the
// namespace quota's max_running, the queue's and the task's max_concurrent
// in the whole store, and the task's max_in_flight_per_task on this worker.
//
// The store counts (read through a CapProbe) already include the job itself,
// since it was claimed and is running: a cap of n lets the n-th running job
// through and refuses the (n + 1)-th (running > cap). The worker's own count
// holds only jobs already dispatched, so it refuses at count >= cap.
//
// RoundCounts keeps the store counts of one poll round: each is read from
// the store the first time it is needed and then kept current by
// release_in_flight_counts for every job put back, so a batch of claimed
// jobs costs one count per subject. Not thread-safe (one per round).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/records/job.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/scheduler_config.h"

namespace tarvon {

struct RoundCounts {
  std::unordered_map<std::string, int64_t> by_task;
  std::unordered_map<std::string, int64_t> by_queue;
  std::map<std::optional<std::string>, int64_t> by_namespace;
};

inline RoundCounts new_round_counts() { return {}; }

// Subtracts 1 from the round's counts of the job's task, queue and
// namespace where present (a job put back no longer runs).
void release_in_flight_counts(RoundCounts& counts, const Job& job);

// The store reads behind the caps.
class CapProbe {
 public:
  virtual ~CapProbe() = default;
  // The namespace quota's max_running, or none without a quota or limit.
  virtual Result<std::optional<int64_t>> namespace_max_running(const std::optional<std::string>& ns) = 0;
  // Running jobs of the namespace.
  virtual Result<int64_t> count_namespace_running(const std::optional<std::string>& ns) = 0;
  // Running jobs of the queue.
  virtual Result<int64_t> count_queue_running(const std::string& queue, const std::optional<std::string>& ns) = 0;
  // Running jobs of the task.
  virtual Result<int64_t> count_task_running(const std::string& task, const std::optional<std::string>& ns) = 0;
};

enum class CapVerdict { Pass, NamespaceCap, QueueCap, TaskCap, WorkerTaskCap };

// Checks the caps in order namespace, queue, task (store), task (worker)
// and stops at the first refusal. A failed store read is returned; the
// caller puts the job back as for a cap refusal and passes the failure on.
Result<CapVerdict> check_dispatch_caps(const Job& job, const TaskConfig* task, const QueueConfig* queue,
                                       RoundCounts& counts, CapProbe& probe, const InFlightRegistry& in_flight);

}  // namespace tarvon
