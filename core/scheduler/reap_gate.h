// ReapGate: whether a worker may take other workers for dead, judged by its
// own heartbeats.
//
// Other workers count as dead once their last heartbeat is older than the
// liveness window. After an outage of the store every worker's last beat is
// old, the live ones' too: the first worker back would take over the
// running jobs of all the others (and run them a second time) and remove
// their registry entries. A worker that could not beat for a while knows
// that the others may not have either. So once its own beats have had a gap
// of more than half the liveness window (a failed or stuck beat, or its
// registry entry found gone, as after a store that lost its data), it reaps
// no one until it has beaten again and a further liveness window has
// passed: by then every live worker, beating far more often than that, has
// beaten again too. While its last beat is older than half the window (the
// store not answering it now) it reaps no one either. Half the window: the
// others' beats lag its own by up to a heartbeat interval (5 s against a
// window of 30 s).
//
// A run that never beats (no heartbeat thread) is never held.
//
// The same beats tell whether the run may claim: a worker id is one live
// process, and a process whose beats stood still for more than half the
// window without failing (the process was stopped, or a beat was stuck in
// the store) may have been taken for gone meanwhile, and its entry taken
// over by a successor under its id. It claims nothing until a beat has
// found its entry its own again. A beat that finds the entry recorded by
// another process marks it lost: the run claims nothing more, and judges
// its own id as any other worker (its claims are the successor's now).
//
// Thread-safe: one mutex, held only inside each call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tarvon {

class ReapGate {
 public:
  // The run started (and registered) at `start_mono_ms`.
  explicit ReapGate(int64_t start_mono_ms) : last_ok_mono_ms_(start_mono_ms) {}

  // A heartbeat that failed.
  void note_failed_beat();
  // A heartbeat that reached the store at `now_mono_ms`; `entry_was_gone`
  // when it found the worker's registry entry gone. The length of the gap
  // it ends when that starts a hold (for the log), else none.
  std::optional<int64_t> note_beat(int64_t now_mono_ms, bool entry_was_gone, int64_t window_ms);
  // Whether the worker may take others for dead now.
  bool may_reap(int64_t now_mono_ms, int64_t window_ms) const;
  // A beat found the worker's entry recorded by another process.
  void note_entry_lost();
  bool entry_lost() const;
  // Whether the worker may claim jobs now (see above).
  bool may_claim(int64_t now_mono_ms, int64_t window_ms) const;

 private:
  mutable std::mutex mu_;
  bool beats_ = false;  // a beat was tried
  bool failing_ = false;
  bool lost_ = false;
  int64_t last_ok_mono_ms_;
  int64_t hold_until_mono_ms_ = 0;
};

}  // namespace tarvon
