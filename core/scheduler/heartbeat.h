// A running worker's heartbeats: one beat and what its answer asks for
// (beat_once), and the native thread that beats for a run (HeartbeatThread).
//
// The beats come from a thread of the engine's own, never from Python: a
// task that holds the interpreter lock for a minute (one long C call) must
// not stop them, or the other workers would take the live worker for dead
// and run its jobs a second time. The heartbeat is stamped by the store's
// clock (store.h).
//
// Thread-safe: a HeartbeatThread is started and stopped by its owner; the
// hooks are called on the beating thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/call_deadline.h"
#include "core/base/core_error.h"
#include "core/scheduler/reap_gate.h"
#include "core/storage/storage.h"

namespace tarvon {

inline constexpr const char* kHeartbeatTarget = "tarvon_core::scheduler::heartbeat";

struct BeatHooks {
  // With `process`: the entry to take again when a beat finds it gone (the
  // reaper took it while the beats could not reach the store, or the store
  // lost its data); none: nothing is registered again.
  std::function<std::optional<WorkerRegistration>()> registration;
  // The store answered that a drain of the worker was requested.
  std::function<void()> drain_requested;
  // The resource health each beat stores (none: none); read before each
  // beat, so a beat carries the one last reported.
  std::function<std::optional<std::string>()> health;
  // A failed beat's error and when the beat began (monotonic ms), offered
  // to the worker's store health: true when it is an outage's, which the
  // health reports once for the whole outage (the beat's own line is then
  // DEBUG); none: every failure is the beat's to report.
  std::function<bool(const CoreError&, int64_t began_mono_ms)> failed;
  // A beat that reached the store: an outage the health reported ends,
  // unless the poll loop met it (store_health.h).
  std::function<void()> answered;
  // The run's own process: set, a beat renews the entry only while it
  // records this process (own_worker_heartbeat), and an entry found gone is
  // taken again (take_worker_entry, which another process that holds it by
  // then refuses); none: the entry of the id is beaten whoever wrote it,
  // and one found gone is left so.
  std::optional<WorkerProcess> process;
  // The entry records another process (the run was taken for gone and a
  // successor under its id took over): that process. The gate is marked
  // lost first, so that the run claims nothing more.
  std::function<void(const WorkerProcess&)> lost;
};

// One heartbeat of the worker `worker_id` of namespace `ns` with its
// resource health: feeds `gate` (null: none) with the beat's fate, takes a
// run's own entry again when it was found gone, and reports a drain
// request. The beat's (or the take's) failure.
Result<void> beat_once(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns,
                       const std::optional<std::string>& resource_health, ReapGate* gate, const BeatHooks& hooks,
                       int64_t window_ms);

// Beats for one run every heartbeat_interval_ms(worker_liveness_window())
// (read before each beat), the first a period after start, until stopped
// or destroyed. A failed beat is logged and tried again a period later.
// beat_now beats at once on the calling thread, one beat at a time with
// the thread's, so that whichever beat lands last carries the health
// last reported.
class HeartbeatThread {
 public:
  HeartbeatThread(const Storage& store, std::string worker_id, std::optional<std::string> ns,
                  std::shared_ptr<ReapGate> gate, BeatHooks hooks);
  ~HeartbeatThread();
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;

  // Starts the thread ("tarvon-beat"); CoreError::Other when it cannot.
  Result<void> start();
  // Stops and joins; a beat under way gives up its wait for the store (a
  // locked SQLite file, an unreachable server) at once.
  void stop();
  // One beat now (nothing once stopped); its failure.
  Result<void> beat_now();

 private:
  void run();
  // One beat, under beat_mu_.
  Result<void> beat_locked();

  Storage store_;
  const std::string worker_id_;
  const std::optional<std::string> ns_;
  const std::shared_ptr<ReapGate> gate_;
  const BeatHooks hooks_;
  std::mutex mu_;
  // Held for each beat, so that two never overlap.
  std::mutex beat_mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  const std::shared_ptr<CallDeadline> stopped_at_ = std::make_shared<CallDeadline>();
  std::thread thread_;
};

}  // namespace tarvon
