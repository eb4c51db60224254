// SchedulerState: the in-memory state of one worker run's scheduler, shared
// by its run loop (claiming, dispatch), the supervising thread (result
// handling), the task runners and the prefork pool (leases).
//
// identity is the owner of every execution claim this worker takes: the
// run's worker id, the same text its registry entry, its durable-step
// handle and its prefork children use, so that orphan recovery and
// step-commit fences recognise this worker's claims as its own.
//
// The configuration maps are filled before the run loop starts and only
// read afterwards. Each mutable part has its own lock; no operation here
// holds two of them at once (in-flight changes release the registry before
// touching the lease map).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/scheduler/codel.h"
#include "core/scheduler/gate_holds.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/lease.h"
#include "core/scheduler/loop_probe.h"
#include "core/scheduler/scheduler_config.h"
#include "core/scheduler/store_health.h"
#include "core/scheduler/wake_times.h"
#include "core/base/notify.h"
#include "core/storage/job_road.h"

namespace tarvon {

class WakeSource;

// The paused queues of the namespace as last listed by the store. Until a
// first listing succeeded (`loaded`) nothing is claimed, so a queue paused
// before the worker started never has a job started by it.
// A claimed job the run could not put back, with the fence of the claim
// it holds (its owner, attempt and epoch).
struct UnreturnedJob {
  std::string id;
  ResultFence fence;

  bool operator==(const UnreturnedJob&) const = default;
};

struct PausedCache {
  std::mutex mu;
  std::unordered_set<std::string> paused;
  int64_t refreshed_at_mono_ms = 0;
  bool loaded = false;
};

class SchedulerState {
 public:
  SchedulerState(std::vector<std::string> queues, SchedulerConfig config, std::optional<std::string> ns,
                 std::string identity, int64_t created_mono_ms);
  ~SchedulerState();
  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;

  const std::vector<std::string>& queues() const { return queues_; }
  const SchedulerConfig& config() const { return config_; }
  const std::optional<std::string>& ns() const { return ns_; }
  const std::string& identity() const { return identity_; }

  // Setup, before the loop starts.
  void set_task_config(const std::string& task, TaskConfig config) { task_configs_[task] = std::move(config); }
  void set_queue_config(const std::string& queue, QueueConfig config) { queue_configs_[queue] = std::move(config); }
  void set_lifo(const std::string& queue) { lifo_queues_.insert(queue); }

  const TaskConfig* task_config(const std::string& task) const;
  const QueueConfig* queue_config(const std::string& queue) const;
  const std::unordered_set<std::string>& lifo_queues() const { return lifo_queues_; }
  // The task's retry policy, or the defaults for a task without one.
  RetryPolicy retry_policy(const std::string& task) const;

  // A dispatched job: its registry entry (owner = identity) and, when it
  // has an epoch, its lease, the job's current one. `metadata` is the
  // job's: the workflow node it names travels with the job's outcome;
  // `max_retries` is the job's retry limit.
  // Answers the dispatch's identity, which travels with the job to its
  // runner and back with its outcome.
  AttemptIdentity register_in_flight(const std::string& job_id, const std::string& task, const std::string& queue,
                                     uint32_t attempt, std::optional<int64_t> epoch,
                                     const std::optional<std::string>& metadata = std::nullopt,
                                     int32_t max_retries = 0);
  // A dispatch put back before it reached a runner: its entry removed, and
  // the job's lease when it is still this dispatch's.
  void forget_in_flight(const std::string& job_id, const AttemptIdentity& attempt);
  // A dispatch whose outcome arrived (`attempt`; none: the job's newest):
  // its entry is taken out and remembered as recently finished; its lease
  // goes when it is still the job's; the gate holds waiting for a slot of
  // its task, queue or namespace end; a registry that was at its
  // max_in_flight cap wakes the run loop.
  std::optional<InFlightEntry> finish_in_flight(const std::string& job_id,
                                                const std::optional<AttemptIdentity>& attempt);
  // True exactly when max_in_flight is configured and nothing is in flight.
  bool check_run_flag() const;

  // A claimed job that could not be put back to pending (the store refused
  // the write): nothing runs it, so the supervising side takes these and
  // tries again until the store takes them.
  // Each is kept with the fence of the claim it was put back under.
  void note_unreturned(const std::string& job_id, const ResultFence& fence);
  std::vector<UnreturnedJob> take_unreturned();
  // A claim round the run's stop cut short: the store may have taken its
  // claim all the same (the server committed it and the answer was lost
  // with the cut call, or the put-back of such a claim was refused past
  // the deadline), so that the store may hold jobs under this worker's
  // claims that the worker never saw. The supervising side asks the store
  // before the run ends.
  void note_claim_cut() { claim_cut_.store(true, std::memory_order_relaxed); }
  bool claim_cut() const { return claim_cut_.load(std::memory_order_relaxed); }

  CodelShedder& codel() { return codel_; }
  InFlightRegistry& in_flight() { return in_flight_; }
  const InFlightRegistry& in_flight() const { return in_flight_; }
  LeaseMap& leases() { return leases_; }
  WakeTimes& wake_times() { return wake_times_; }
  EarliestDeferred& earliest_deferred() { return earliest_deferred_; }
  GateHolds& gate_holds() { return gate_holds_; }
  PausedCache& paused_cache() { return paused_cache_; }
  StoreHealth& store_health() { return *store_health_; }
  // The same, for a part of the run that may outlive the scheduler (the
  // workflow tracker reaches it through the queue's run state).
  const std::shared_ptr<StoreHealth>& shared_store_health() const { return store_health_; }
  const std::shared_ptr<Notify>& shutdown_signal() const { return shutdown_signal_; }
  const std::shared_ptr<Notify>& wake_signal() const { return wake_signal_; }
  // What the run loop's waits tell a test watching it (loop_probe.h).
  LoopProbe& loop_probe() { return loop_probe_; }

  // The listener slot: a wake listener installed for the next run loop to
  // take. Installing replaces (and drops) any listener already there;
  // switching push dispatch off drops it and keeps the loop polling.
  void set_wake_listener(std::unique_ptr<WakeSource> listener);
  std::unique_ptr<WakeSource> take_wake_listener();
  void disable_push_dispatch();
  bool push_disabled() const { return push_disabled_.load(); }

 private:
  const std::vector<std::string> queues_;
  const SchedulerConfig config_;
  const std::optional<std::string> ns_;
  const std::string identity_;
  std::unordered_map<std::string, TaskConfig> task_configs_;
  std::unordered_map<std::string, QueueConfig> queue_configs_;
  std::unordered_set<std::string> lifo_queues_;
  CodelShedder codel_;
  InFlightRegistry in_flight_;
  LeaseMap leases_;
  WakeTimes wake_times_;
  EarliestDeferred earliest_deferred_;
  GateHolds gate_holds_;
  PausedCache paused_cache_;
  std::shared_ptr<StoreHealth> store_health_ = std::make_shared<StoreHealth>();
  std::shared_ptr<Notify> shutdown_signal_ = std::make_shared<Notify>();
  std::shared_ptr<Notify> wake_signal_ = std::make_shared<Notify>();
  LoopProbe loop_probe_;
  std::atomic<bool> push_disabled_{false};
  std::atomic<bool> claim_cut_{false};
  std::mutex listener_mu_;
  std::unique_ptr<WakeSource> listener_;
  std::mutex unreturned_mu_;
  std::vector<UnreturnedJob> unreturned_;
};

}  // namespace tarvon
