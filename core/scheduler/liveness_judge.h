// LivenessJudge: who is dead, and which run has outlived its time-out, as
// one process sees it.
//
// Heartbeats are stamped by the store's own clock (PostgreSQL's, the Redis
// server's, the host's that every process of a SQLite file shares), and
// the registry listing gives each one's age on that same clock: no two
// machines' clocks are ever compared. A worker is dead when both
//   - the store's clock says its heartbeat is older than the liveness
//     window, and
//   - the judge itself saw that heartbeat stand still for at least two
//     heartbeat periods (heartbeat_interval_ms) on its own monotonic clock,
// so that a jump of the store's clock takes no live worker for dead (every
// live worker's value keeps changing), while a judge that has just started
// (a new process, right after a crash of another) decides within two
// periods instead of watching a whole window first. A value the judge saw
// stand still for the whole window counts as dead whatever the store's
// clock says (a store clock set back would otherwise hold a dead worker's
// jobs until it caught up). Values are tested for change, never compared
// with the judge's clock.
//
// Time-outs of other workers' runs: a running job (its id, start stamp and
// attempt) that the judge has seen running for its whole time-out on its
// own clock is overdue. (A worker's own runs it judges by its own wall
// clock, which stamped them.)
//
// The judge only remembers what it was shown: an observation that could
// not be made (the store did not answer) leaves the memory as it was, so
// an instant of first sighting is never later than the truth. After an
// outage of the judge's own heartbeats every live worker may look
// unchanged for a while: the reap gate (reap_gate.h) holds the judging
// until the others have had a window to beat again.
//
// Thread-safe: one mutex, held only inside each call (a worker's heartbeat
// thread and its maintenance both consult it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "core/storage/coord_records.h"

namespace tarvon {

// One running job as the overdue read lists it.
struct RunSighting {
  std::string job_id;
  int64_t started_at = 0;  // the stamp of its claim, as stored
  int32_t attempt = 0;     // its retry count
  int64_t timeout_ms = 0;
};

class LivenessJudge {
 public:
  // Takes in the whole registry as read at `now_mono_ms` and answers the
  // workers among `beats` that are dead by the rule above for a liveness
  // window of `window_ms`. A worker is its namespace and id together.
  // Workers no longer listed are forgotten.
  std::vector<WorkerBeat> judge_workers(const std::vector<WorkerBeat>& beats, int64_t now_mono_ms,
                                        int64_t window_ms);

  // Takes in the running jobs of other workers read at `now_mono_ms` (every
  // one the read could list; the others are forgotten) and answers the ids
  // of those seen running, unchanged, for at least their time-out.
  std::vector<std::string> judge_runs(const std::vector<RunSighting>& runs, int64_t now_mono_ms);

  // Takes in the running jobs read with no execution claim at all at
  // `now_mono_ms` (the others are forgotten; their time-outs are not
  // looked at) and answers the ids of those seen so, at the same attempt
  // and start, for at least `window_ms`: a worker between its claim and
  // the claim's execution claim has long taken it by then, so no one runs
  // the job.
  std::vector<std::string> judge_claimless(const std::vector<RunSighting>& runs, int64_t now_mono_ms,
                                           int64_t window_ms);

  struct SeenRun {
    int64_t started_at = 0;
    int32_t attempt = 0;
    int64_t since_mono_ms = 0;
  };

 private:
  struct Seen {
    int64_t value = 0;
    int64_t since_mono_ms = 0;
  };
  std::mutex mu_;
  std::map<WorkerName, Seen> workers_;
  std::unordered_map<std::string, SeenRun> runs_;
  std::unordered_map<std::string, SeenRun> claimless_;
};

}  // namespace tarvon
