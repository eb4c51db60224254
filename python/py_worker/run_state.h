// WorkerRunState: what the worker runs of one queue object share.
//
// begin_run/end_run count the live runs; request_shutdown asks every live
// run to stop and the request holds until the last live run has ended (so a
// request made while a run is still starting is not lost); a drain request
// stops only the run with that worker id. Each run's supervising loop asks
// should_stop() on every pass.
//
// A stop bounds the waits of store calls too (core/base/call_deadline.h):
// each live run registers its deadlines (RunDeadlines), which a stop of the
// run sets, its claims at the stop and its writes at the stop plus its
// drain bound; and while a run is live, the store calls the queue object
// makes on a run's own threads (with_store on a thread marked by
// OwnRunThread: the thread that runs run_worker, the package's reaper and
// workflow tracker) obey call_deadline(), set with the first stop to the
// same instant as that run's writes. A call made on any other thread (the
// user's own, a task's) keeps its own bound and is never cut by a stop.
// While several runs share the queue object, a stop of one bounds the
// queue's calls on their threads for all of them until the last has ended.
//
// Thread-safe: one mutex, held only for the short update or test; nothing
// is called out while it is held, and what it guarded is let go of after
// it (a run's beats join a thread), since a fork takes it (fork_guard.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/base/fork_guard.h"
#include "core/scheduler/liveness_judge.h"
#include "core/scheduler/reap_gate.h"
#include "core/scheduler/store_health.h"
#include "core/storage/coord_records.h"

namespace tarvon::py {

class TaskRunner;
}  // namespace tarvon::py

namespace tarvon {
class HeartbeatThread;
}  // namespace tarvon

namespace tarvon::py {

// The writes that end a stopped run (the attempts still running handed
// back, the registry entry removed) come after the wait for running jobs,
// which lasts up to the drain bound: they are given this much more, so that
// a store that answers slowly, not only one that answers at once, takes
// them. 500 ms; a test on a loaded machine may give them longer.
std::chrono::milliseconds stop_writes_window();
void set_stop_writes_window(std::chrono::milliseconds window);

// The deadlines of one run's store calls: its claims (the run loop's calls)
// give up at the stop, the writes of its outcomes and of its drain at the
// stop plus the drain bound, plus `grace` for a run whose jobs run in
// prefork children (they get that long past the drain to end, and what
// they report in it is written), plus stop_writes_window().
struct RunDeadlines {
  std::shared_ptr<CallDeadline> claims;
  std::shared_ptr<CallDeadline> writes = std::make_shared<CallDeadline>();
  std::chrono::seconds bound{30};
  std::chrono::milliseconds grace{0};

  // Sets both for a stop at `at` (an earlier stop stands).
  void stop_at(std::chrono::steady_clock::time_point at) const {
    claims->set_at_most(at);
    writes->set_at_most(at + bound + grace + stop_writes_window());
  }
};

class WorkerRunState {
 public:
  void begin_run();
  // The last live run (or a call with none live) clears the shutdown
  // request and every drain request, and the call deadline when no run is
  // registered either.
  void end_run();
  // Stops every live run: their deadlines are set from now.
  void request_shutdown();
  // True when the worker id was not yet among the drain requests. The
  // run's deadlines are set from now.
  bool add_drain_request(const std::string& worker_id);
  void remove_drain_request(const std::string& worker_id);
  bool should_stop(const std::string& worker_id) const;

  // The task runners of the live runs, so that a cancel request made in
  // this process reaches the runner (and the prefork child) running the job.
  void add_runner(const std::shared_ptr<TaskRunner>& runner);
  void remove_runner(const TaskRunner* runner);
  void forward_cancel(const std::string& job_id) const;

  // The worker registry entries of the live runs, so that a heartbeat that
  // finds its worker's entry gone can register the worker again.
  void set_registration(const WorkerRegistration& entry);
  void remove_registration(const std::string& worker_id);
  std::optional<WorkerRegistration> registration(const std::string& worker_id) const;

  // A run's deadlines and reap gate, from its start to its end; stop_run
  // sets the deadlines (and the queue's call deadline) for a stop the run
  // noticed itself at `at`.
  void add_run(const std::string& worker_id, std::shared_ptr<const RunDeadlines> deadlines,
               std::shared_ptr<ReapGate> reap_gate, std::shared_ptr<StoreHealth> store_health = nullptr);
  void remove_run(const std::string& worker_id);
  void stop_run(const std::string& worker_id, std::chrono::steady_clock::time_point at);
  // The deadline of the queue's store calls while a run is live (begun and
  // not ended, or registered); null otherwise.
  std::shared_ptr<const CallDeadline> call_deadline() const;
  // Whether the calling thread is marked as one of this queue's runs' own
  // (OwnRunThread).
  bool on_own_thread() const;
  // The reap gate of the live run of `worker_id`, which its heartbeats
  // feed; null when no such run is live here.
  std::shared_ptr<ReapGate> reap_gate(const std::string& worker_id) const;
  // The store health of the live run of `worker_id` (store_health.h), which
  // the parts of the run outside its scheduler (the workflow tracker) tell
  // of their store calls; null when no such run is live here.
  std::shared_ptr<StoreHealth> store_health(const std::string& worker_id) const;
  // A run of `worker_id` from the start of run_worker to its end: its own
  // thread beats for it (and before it registers, nothing may beat for it:
  // it is watching the heartbeat of an earlier process under its id).
  void begin_start(const std::string& worker_id);
  void end_start(const std::string& worker_id);
  bool runs_here(const std::string& worker_id) const;
  // The run_worker calls of `worker_id` under way in this process, across
  // every queue object.
  static uint32_t starts_in_process(const std::string& worker_id);

  // The resource health last reported for a run of `worker_id` here
  // (worker_heartbeat), which its beats carry until the next report; none
  // clears it. Forgotten when the run ends.
  void report_health(const std::string& worker_id, std::optional<std::string> health);
  std::optional<std::string> health(const std::string& worker_id) const;
  // The beats of the run of `worker_id`, from its registration until its
  // teardown, so that a report is stored at once; null otherwise.
  void set_beats(const std::string& worker_id, std::shared_ptr<HeartbeatThread> beats);
  std::shared_ptr<HeartbeatThread> beats(const std::string& worker_id) const;
  // The judge of other workers' liveness that this queue's runs and
  // heartbeats share, for as long as the queue lives (liveness_judge.h).
  const std::shared_ptr<LivenessJudge>& liveness_judge() const { return judge_; }

 private:
  void stop_locked(const RunDeadlines& run, std::chrono::steady_clock::time_point at);
  void reset_calls_locked();

  mutable std::mutex mu_;
  // Taken around a fork, so that a child's store calls find it free.
  fork_guard::Enrolled fork_enrolled_{mu_};
  uint64_t live_runs_ = 0;
  bool shutdown_requested_ = false;
  std::unordered_set<std::string> drain_requests_;
  std::vector<std::shared_ptr<TaskRunner>> runners_;
  std::unordered_map<std::string, WorkerRegistration> registrations_;
  struct LiveRun {
    std::shared_ptr<const RunDeadlines> deadlines;
    std::shared_ptr<ReapGate> reap_gate;
    std::shared_ptr<HeartbeatThread> beats;
    std::shared_ptr<StoreHealth> store_health;
  };
  std::unordered_map<std::string, LiveRun> runs_;
  // Per worker id, the run_worker calls under way.
  std::unordered_map<std::string, uint32_t> starts_;
  std::unordered_map<std::string, std::optional<std::string>> health_;
  std::shared_ptr<CallDeadline> calls_ = std::make_shared<CallDeadline>();
  const std::shared_ptr<LivenessJudge> judge_ = std::make_shared<LivenessJudge>();
};

// Marks the calling thread as one of the runs' own of `state` until
// destroyed (or until unmark, for a thread whose mark Python sets and
// clears): the queue's store calls it makes obey the runs' call deadline.
// Marks nest; they are the calling thread's alone.
class OwnRunThread {
 public:
  explicit OwnRunThread(const WorkerRunState& state);
  ~OwnRunThread();
  OwnRunThread(const OwnRunThread&) = delete;
  OwnRunThread& operator=(const OwnRunThread&) = delete;

  static void mark(const WorkerRunState& state);
  // Removes the innermost mark of `state`; false when the thread had none.
  static bool unmark(const WorkerRunState& state);

 private:
  const WorkerRunState& state_;
};

}  // namespace tarvon::py
