/*
 * Judges workers and runs by how long a value has stood still on the caller's monotonic clock.
 * Each judging call builds a new memory from what it was shown, carries over the first sighting of
 * unchanged values, and then replaces the old memory whole. Callers must therefore pass complete
 * listings, since anything left out starts afresh when it returns.
 */
#include "core/scheduler/liveness_judge.h"

#include <algorithm>

#include "core/base/clock.h"

namespace tarvon {

std::vector<WorkerBeat> LivenessJudge::judge_workers(const std::vector<WorkerBeat>& beats, int64_t now_mono_ms,
                                                     int64_t window_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<WorkerName, Seen> next;
  std::vector<WorkerBeat> dead;
  for (const WorkerBeat& beat : beats) {
    Seen seen{beat.last_heartbeat, now_mono_ms};
    WorkerName key = worker_name(beat);
    auto before = workers_.find(key);
    // An unchanged heartbeat keeps its first sighting; a changed one, even to a lower value,
    // restarts at now.
    if (before != workers_.end() && before->second.value == beat.last_heartbeat) seen = before->second;
    const int64_t still = sat_sub(now_mono_ms, seen.since_mono_ms);
    // If the interval is 5000 ms, the value must have stood still for 10000 ms. A first sighting
    // has stood still for 0.
    const bool confirmed = still >= 2 * heartbeat_interval_ms(window_ms);
    if (confirmed && (beat.age_ms >= window_ms || still >= window_ms)) dead.push_back(beat);
    next.insert_or_assign(std::move(key), seen);
  }
  workers_ = std::move(next);
  return dead;
}

namespace {

using SeenRuns = std::unordered_map<std::string, LivenessJudge::SeenRun>;

// Takes `runs` into `memory` (forgetting the others) and answers the ids
// seen unchanged for at least their time-out.
std::vector<std::string> seen_unchanged(SeenRuns& memory, const std::vector<RunSighting>& runs, int64_t now_mono_ms) {
  SeenRuns next;
  next.reserve(runs.size());
  std::vector<std::string> overdue;
  for (const RunSighting& run : runs) {
    LivenessJudge::SeenRun seen{run.started_at, run.attempt, now_mono_ms};
    auto before = memory.find(run.job_id);
    if (before != memory.end() && before->second.started_at == run.started_at &&
        before->second.attempt == run.attempt) {
      seen = before->second;
    }
    // A time-out of 0 or less means the run is never overdue. The run is remembered all the same.
    if (run.timeout_ms > 0 && sat_sub(now_mono_ms, seen.since_mono_ms) >= run.timeout_ms) {
      overdue.push_back(run.job_id);
    }
    next.insert_or_assign(run.job_id, seen);
  }
  memory = std::move(next);
  return overdue;
}

}  // namespace

std::vector<std::string> LivenessJudge::judge_runs(const std::vector<RunSighting>& runs, int64_t now_mono_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // runs_ and claimless_ stay separate because each call drops what its own listing lacks.
  return seen_unchanged(runs_, runs, now_mono_ms);
}

std::vector<std::string> LivenessJudge::judge_claimless(const std::vector<RunSighting>& runs, int64_t now_mono_ms,
                                                        int64_t window_ms) {
  std::vector<RunSighting> windowed = runs;
  // The window replaces the job's own time-out, raised to at least 1 because seen_unchanged
  // ignores 0.
  for (RunSighting& run : windowed) run.timeout_ms = std::max<int64_t>(window_ms, 1);
  std::lock_guard<std::mutex> lock(mu_);
  return seen_unchanged(claimless_, windowed, now_mono_ms);
}

}  // namespace tarvon
