/*
 * Tracks a worker run's claims from dispatch to outcome, beside configuration that is looked up
 * without a lock. Registering a dispatch fills the registry and then the lease map; forgetting
 * undoes both for a job that never reached a runner, while finishing also frees its gate slot and
 * may wake the run loop. The AttemptIdentity handed out at registration ties those later calls to
 * their dispatch.
 */
#include "core/scheduler/scheduler_state.h"

#include <utility>

#include "core/scheduler/loop_signals.h"

namespace tarvon {

SchedulerState::SchedulerState(std::vector<std::string> queues, SchedulerConfig config,
                               std::optional<std::string> ns, std::string identity, int64_t created_mono_ms)
    : queues_(std::move(queues)), config_(std::move(config)), ns_(std::move(ns)), identity_(std::move(identity)) {
  paused_cache_.refreshed_at_mono_ms = created_mono_ms;
}

// Defined here because the header only forward-declares WakeSource, and deleting the listener
// needs the complete type.
SchedulerState::~SchedulerState() = default;

void SchedulerState::note_unreturned(const std::string& job_id, const ResultFence& fence) {
  std::lock_guard<std::mutex> lock(unreturned_mu_);
  unreturned_.push_back(UnreturnedJob{job_id, fence});
}

std::vector<UnreturnedJob> SchedulerState::take_unreturned() {
  std::lock_guard<std::mutex> lock(unreturned_mu_);
  // Leaves an empty list behind, so each note is handed out once and the taker must keep or note
  // again what it still cannot put back.
  return std::exchange(unreturned_, {});
}

void SchedulerState::set_wake_listener(std::unique_ptr<WakeSource> listener) {
  std::lock_guard<std::mutex> lock(listener_mu_);
  listener_ = std::move(listener);
}

std::unique_ptr<WakeSource> SchedulerState::take_wake_listener() {
  std::lock_guard<std::mutex> lock(listener_mu_);
  return std::move(listener_);
}

void SchedulerState::disable_push_dispatch() {
  // Set before the slot is emptied: in the other order, a loop choosing its listener in between
  // would find no listener and push still on, and could start the store's own.
  push_disabled_.store(true);
  // Outlives the lock below, so the listener is destroyed after the mutex is released.
  std::unique_ptr<WakeSource> dropped;
  {
    std::lock_guard<std::mutex> lock(listener_mu_);
    dropped = std::move(listener_);
  }
}

const TaskConfig* SchedulerState::task_config(const std::string& task) const {
  auto it = task_configs_.find(task);
  return it == task_configs_.end() ? nullptr : &it->second;
}

const QueueConfig* SchedulerState::queue_config(const std::string& queue) const {
  auto it = queue_configs_.find(queue);
  return it == queue_configs_.end() ? nullptr : &it->second;
}

RetryPolicy SchedulerState::retry_policy(const std::string& task) const {
  const TaskConfig* config = task_config(task);
  return config ? config->retry : RetryPolicy{};
}

AttemptIdentity SchedulerState::register_in_flight(const std::string& job_id, const std::string& task,
                                                   const std::string& queue, uint32_t attempt,
                                                   std::optional<int64_t> epoch,
                                                   const std::optional<std::string>& metadata,
                                                   int32_t max_retries) {
  InFlightEntry entry{epoch, task, queue, identity_, attempt, {}, {}, max_retries};
  read_workflow_node(metadata, entry);
  // Read from the entry before the move into the registry empties it.
  AttemptIdentity dispatched = attempt_of(entry);
  in_flight_.insert(job_id, std::move(entry));
  if (dispatched.lease) leases_.set(job_id, *dispatched.lease);
  return dispatched;
}

void SchedulerState::forget_in_flight(const std::string& job_id, const AttemptIdentity& attempt) {
  auto forgotten = in_flight_.forget(job_id, attempt);
  // The lease goes only while its text matches this epoch: forgetting epoch 7 after the job was
  // leased again under epoch 8 leaves the newer lease alone.
  if (forgotten && forgotten->epoch) leases_.remove_if(job_id, lease_text(*forgotten->epoch));
}

std::optional<InFlightEntry> SchedulerState::finish_in_flight(const std::string& job_id,
                                                              const std::optional<AttemptIdentity>& attempt) {
  auto finished = in_flight_.finish(job_id, attempt, config_.max_in_flight);
  // An outcome that finds no entry stops here, so it neither frees a gate slot nor wakes the loop.
  if (!finished.entry) return std::nullopt;
  if (finished.entry->epoch) leases_.remove_if(job_id, lease_text(*finished.entry->epoch));
  gate_holds_.free_slot(finished.entry->task_name, finished.entry->queue);
  if (finished.was_full) wake_signal_->notify();
  return finished.entry;
}

bool SchedulerState::check_run_flag() const {
  if (!config_.max_in_flight) return false;
  return in_flight_.empty();
}

}  // namespace tarvon
