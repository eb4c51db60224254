/*
 * Compares the running counts of a job's namespace, queue and task with their limits, through a
 * cache of counts the caller keeps for the round. check_dispatch_caps fills that cache as it goes
 * but never lowers it. The caller has to hand each refused job to release_in_flight_counts, or
 * later jobs are judged by a count that still includes it.
 */
#include "core/scheduler/dispatch_caps.h"

namespace tarvon {
namespace {

template <typename Map, typename Key>
void release_one(Map& m, const Key& key) {
  auto it = m.find(key);
  // A missing key must stay missing: created here it would hold -1, and round_count would take
  // that for a count already read.
  if (it != m.end()) --it->second;
}

// The round's count for `key`, read through `read` the first time.
template <typename Map, typename Key, typename Read>
Result<int64_t> round_count(Map& m, const Key& key, Read read) {
  if (auto it = m.find(key); it != m.end()) return it->second;
  auto n = read();
  // A failed read leaves no entry, so the next job asks the store again.
  if (!n) return fail(n.error());
  m.emplace(key, *n);
  return *n;
}

}  // namespace

void release_in_flight_counts(RoundCounts& counts, const Job& job) {
  release_one(counts.by_task, job.task_name);
  release_one(counts.by_queue, job.queue);
  release_one(counts.by_namespace, job.ns);
}

Result<CapVerdict> check_dispatch_caps(const Job& job, const TaskConfig* task, const QueueConfig* queue,
                                       RoundCounts& counts, CapProbe& probe, const InFlightRegistry& in_flight) {
  // The quota, unlike the counts, is read anew for each job.
  auto max_running = probe.namespace_max_running(job.ns);
  if (!max_running) return fail(max_running.error());
  if (*max_running) {
    auto running = round_count(counts.by_namespace, job.ns, [&] { return probe.count_namespace_running(job.ns); });
    if (!running) return fail(running.error());
    if (*running > **max_running) return CapVerdict::NamespaceCap;
  }
  if (queue != nullptr && queue->max_concurrent) {
    auto running =
        round_count(counts.by_queue, job.queue, [&] { return probe.count_queue_running(job.queue, job.ns); });
    if (!running) return fail(running.error());
    if (*running > *queue->max_concurrent) return CapVerdict::QueueCap;
  }
  if (task == nullptr) return CapVerdict::Pass;
  if (task->max_concurrent) {
    auto running = round_count(counts.by_task, job.task_name,
                               [&] { return probe.count_task_running(job.task_name, job.ns); });
    if (!running) return fail(running.error());
    if (*running > *task->max_concurrent) return CapVerdict::TaskCap;
  }
  // Read live from the registry, so an entry added between two checks counts at the second.
  if (task->max_in_flight_per_task && in_flight.per_task(job.task_name) >= *task->max_in_flight_per_task) {
    return CapVerdict::WorkerTaskCap;
  }
  return CapVerdict::Pass;
}

}  // namespace tarvon
