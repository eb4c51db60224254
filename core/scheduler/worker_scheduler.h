// WorkerScheduler: one worker run's scheduler on its own worker thread,
// the handle run_worker keeps for the length of the run.
//
// Built from the store and the run's settings: the scheduler state (whose
// claim owner is the run's worker id, the same text its registry entry, its
// durable-step handle and its prefork children use), the store handles, the
// task configurations with their circuit breakers registered, the queue
// configurations, CoDel settings and newest-first queues. Then:
//
//   start()           applies push_dispatch (off: poll; on: listen to the
//                     store's wake-ups; unset: the loop decides), adds the
//                     loop's sender to the dispatch channel and starts the
//                     worker thread, which runs the run loop until shutdown,
//                     and, when the run's own tick has retention passes,
//                     the upkeep thread that runs them beside it (upkeep.h);
//   dispatch_channel  the task runner receives claimed jobs here (it closes
//                     when the run loop ends);
//   start_check       the task runner asks it right before it starts a job
//                     (dispatch_start.h);
//   results_channel   the task runner sends one TaskOutcome per job here;
//   drain_results     the supervising thread takes what arrived (waiting a
//                     little for the first outcome) and settles it as one
//                     batch; handle_results settles a given batch;
//   request_shutdown  ends the run loop at its next wait, and the store call
//                     it may be waiting in (its claim_deadline, installed
//                     on the worker thread and on the upkeep thread:
//                     core/base/call_deadline.h, passes); as the run loop
//                     ends it stops the upkeep thread's pass before its next
//                     batch; join() waits for both threads. The destructor
//                     does both.
//
// Every method is thread-safe; the object must outlive its worker thread
// (the destructor joins it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/scheduler/dispatch_start.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/poll_context.h"
#include "core/scheduler/liveness_judge.h"
#include "core/scheduler/reap_gate.h"
#include "core/scheduler/result_types.h"
#include "core/scheduler/scheduler_stores.h"
#include "core/scheduler/storage_poll_store.h"
#include "core/scheduler/storage_result_store.h"
#include "core/scheduler/upkeep.h"

namespace tarvon {

using ResultsChannel = BoundedChannel<TaskOutcome>;

struct CodelQueueSettings {
  std::string queue;
  int64_t target_ms = 0;
  int64_t interval_ms = 0;
};

struct WorkerSchedulerOptions {
  // The run's worker id: owner of every execution claim of this worker.
  std::string worker_id;
  std::vector<std::string> queues;
  std::optional<std::string> ns;
  SchedulerConfig config;
  std::vector<std::pair<std::string, TaskConfig>> tasks;
  std::vector<std::pair<std::string, QueueConfig>> queue_configs;
  std::vector<CodelQueueSettings> codel;
  // Queues whose due jobs are claimed newest first.
  std::vector<std::string> lifo_queues;
  // The queue's push_dispatch setting; unset lets the run loop decide.
  std::optional<bool> push_dispatch;
  // The queue's workers setting: the dispatch and results channels each
  // hold 2 x workers (at least 1) values.
  size_t workers = 1;
  // Null: the system clock. Tests pass a ManualClock.
  Clock* clock = nullptr;
  // The events hub's link; null runs without job events.
  std::shared_ptr<SchedulerEvents> events;
  // Present: the run loop runs the maintenance tick with these settings
  // (unless start() is given a tick of its own).
  std::optional<MaintenanceSettings> maintenance;
  // The elected cleaner's retention work; null: no retention group.
  std::shared_ptr<RetentionPasses> retention;
  // The process's judge of other workers' liveness, shared with whatever
  // else judges it (the heartbeats' registry reaping); null: one of the
  // run's own.
  std::shared_ptr<LivenessJudge> liveness_judge;
  // The upkeep thread's options (upkeep.h); behind_after, when unset, is
  // retention_behind_after of the windows in force, and headroom, when
  // unset, reads the store's oldest archived job against the archive's
  // window plus behind_after (none without that window).
  UpkeepOptions upkeep;
};

// How the outcomes a run settled ended, for the line a stopping worker logs.
struct OutcomeCounts {
  uint64_t completed = 0;
  uint64_t retried = 0;
  uint64_t dead = 0;
  uint64_t cancelled = 0;
  uint64_t other = 0;  // sleeping, superseded, or failed to settle
};

// What one drain settled: the job id and the report of each outcome, in
// the order the outcomes arrived.
struct ResultBatch {
  std::vector<std::string> job_ids;
  std::vector<Result<ResultOutcome>> reports;
};

class WorkerScheduler {
 public:
  // A config error for an empty worker id.
  static Result<std::unique_ptr<WorkerScheduler>> create(const Storage& store, WorkerSchedulerOptions options);
  ~WorkerScheduler();
  WorkerScheduler(const WorkerScheduler&) = delete;
  WorkerScheduler& operator=(const WorkerScheduler&) = delete;

  // `maintenance` runs one maintenance tick on the worker thread and answers
  // whether it did work (none: the run's own tick when the options carry
  // maintenance settings, else no maintenance). Fails when already started.
  Result<void> start(std::function<bool()> maintenance = {});
  void request_shutdown();
  void join();
  // The deadline of the worker thread's store calls: set (to the stop, or
  // earlier) by request_shutdown, or by whoever stops the run first.
  const std::shared_ptr<CallDeadline>& claim_deadline() const { return claim_deadline_; }
  // Whether the maintenance tick may take other workers for dead, fed by
  // the run's heartbeats (reap_gate.h).
  const std::shared_ptr<ReapGate>& reap_gate() const { return reap_gate_; }

  const std::shared_ptr<DispatchChannel>& dispatch_channel() const { return dispatch_; }
  const std::shared_ptr<ResultsChannel>& results_channel() const { return results_; }
  const StartCheck& start_check() const { return start_check_; }

  // Waits at most `wait` for a first outcome, then takes every outcome
  // already queued (at most `max_batch`) and settles them as one batch.
  ResultBatch drain_results(std::chrono::milliseconds wait, size_t max_batch = 256);
  // Settles `outcomes` as one batch; one report per outcome, in order. Each
  // report is counted and logged at debug level.
  std::vector<Result<ResultOutcome>> handle_results(std::vector<TaskOutcome> outcomes);
  OutcomeCounts outcome_counts() const;
  // Counts outcomes settled without handle_results (a completion whose
  // earlier write is found to have landed).
  void count_outcomes(const std::vector<Result<ResultOutcome>>& reports);

  // True when max_in_flight is set and nothing is in flight.
  bool check_run_flag() const { return state_.check_run_flag(); }
  // The lease of a job this worker dispatched, for the runner's step commits.
  std::optional<std::string> lease(const std::string& job_id) { return state_.leases().lookup(job_id); }
  SchedulerState& state() { return state_; }
  // One maintenance tick with the run's settings and counters; call it from
  // one thread at a time (the worker thread, once started).
  bool run_maintenance_tick();
  // Before start(): hands back the claims the earlier process under this
  // worker id left (maintenance.h). The number taken over; 0 without
  // maintenance settings. Per owner id in `by_owner` when given.
  size_t hand_back_predecessor_claims(std::map<std::string, size_t>* by_owner = nullptr);
  const SchedulerStores& stores() const { return stores_; }
  Clock& clock() const { return clock_; }
  // The passes of the run's upkeep thread so far; none without one.
  std::optional<UpkeepPassCounts> upkeep_counts() const;

 private:
  WorkerScheduler(const Storage& store, WorkerSchedulerOptions options, Clock& clock);
  void run_thread(std::function<bool()> maintenance);
  // With maintenance settings and retention passes: the thread that runs the
  // retention passes the ticks ask for (upkeep.h), and gives the retention
  // lock up when the run ends.
  void start_upkeep();

  Clock& clock_;
  const std::optional<bool> push_dispatch_;
  SchedulerStores stores_;
  SchedulerState state_;
  StoragePollStore poll_store_;
  StorageResultStore result_store_;
  std::shared_ptr<SchedulerEvents> events_;
  std::shared_ptr<DispatchChannel> dispatch_;
  std::shared_ptr<ResultsChannel> results_;
  mutable std::mutex counts_mu_;
  OutcomeCounts counts_;
  const std::optional<MaintenanceSettings> maintenance_;
  std::shared_ptr<RetentionPasses> retention_;
  UpkeepOptions upkeep_options_;
  MaintenanceCounters counters_;
  MaintenanceLatch latch_;
  std::shared_ptr<CallDeadline> claim_deadline_ = std::make_shared<CallDeadline>();
  // After claim_deadline_: a stop bounds the check's store call too.
  StartCheck start_check_{result_store_, state_, clock_, claim_deadline_};
  std::shared_ptr<ReapGate> reap_gate_;
  std::shared_ptr<LivenessJudge> judge_;
  std::mutex thread_mu_;
  std::thread thread_;
  bool started_ = false;
  // Last: its thread uses the members above until joined.
  std::unique_ptr<Upkeep> upkeep_;
};

}  // namespace tarvon
