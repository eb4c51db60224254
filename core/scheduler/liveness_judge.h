// LivenessJudge: who is dead, and which run has outlived its time-out, as
// one process sees it on its own monotonic clock.
//
// Heartbeats and start times are stamped with the wall clock of the worker
// that writes them. Compared with the judge's own wall clock, a judge 30 s
// ahead of the others would take every live worker for dead and run its
// jobs a second time; one behind would wait that much longer. So the judge
// never compares two machines' clocks: it remembers, per worker, the last
// heartbeat value it saw and the monotonic instant it first saw that value.
// A worker whose value has not changed for the liveness window, as the
// judge measured it, is dead. A worker the judge has just started watching
// (a new judge, after a restart of its process, or a new registry entry)
// counts from its first sighting, so a new judge declares no one dead
// before it has watched for a full window. Values are only tested for
// change, never ordered or compared with a clock.
//
// Time-outs follow the same rule for the runs of other workers: a running
// job (its id, start stamp and attempt) that the judge has seen running
// for its whole time-out on its own clock is overdue. (A worker's own runs
// it judges by its own wall clock, which stamped them.)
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
#include <mutex>
#include <string>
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
  // workers among `beats` that are dead: their value unchanged for at
  // least `window_ms` since the judge first saw it. Workers no longer
  // listed are forgotten.
  std::vector<WorkerBeat> judge_workers(const std::vector<WorkerBeat>& beats, int64_t now_mono_ms,
                                        int64_t window_ms);

  // Takes in the running jobs of other workers read at `now_mono_ms` (every
  // one the read could list; the others are forgotten) and answers the ids
  // of those seen running, unchanged, for at least their time-out.
  std::vector<std::string> judge_runs(const std::vector<RunSighting>& runs, int64_t now_mono_ms);

 private:
  struct Seen {
    int64_t value = 0;
    int64_t since_mono_ms = 0;
  };
  struct SeenRun {
    int64_t started_at = 0;
    int32_t attempt = 0;
    int64_t since_mono_ms = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> workers_;
  std::unordered_map<std::string, SeenRun> runs_;
};

}  // namespace tarvon
