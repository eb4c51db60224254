#include "core/scheduler/heartbeat.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/thread_name.h"
#include "core/scheduler/maintenance.h"

namespace tarvon {
namespace {

// A beat that started a hold of the run's reap gate: why, and for how long
// the worker takes no one for dead. Beats that could not reach the store
// are an outage's, which the store's health tells with its one length: an
// INFO says what follows from it, and names no length of its own (the gap
// between two beats that got through is longer than the outage). An entry
// found gone is news of its own: a WARNING.
void log_reap_hold(const std::string& worker_id, bool entry_gone, int64_t window_ms) {
  const std::string why = entry_gone ? "found its registry entry gone"
                                     : "could not reach the store with its heartbeats for more than half its liveness "
                                       "window";
  log(entry_gone ? LogLevel::Warn : LogLevel::Info, kHeartbeatTarget,
      "[tarvon] worker " + worker_id + " " + why + "; it takes no other worker for dead for " +
          std::to_string(window_ms / 1000) + " s, while the others beat again");
}

// The entry another process took: the run claims nothing more, and hears
// of it.
void entry_taken(const std::string& worker_id, ReapGate* gate, const BeatHooks& hooks, const WorkerProcess& holder) {
  if (gate != nullptr) gate->note_entry_lost();
  const std::string pid = holder.pid ? std::to_string(*holder.pid) : std::string("?");
  log_warn(kHeartbeatTarget, "[tarvon] worker " + worker_id +
                                 ": its registry entry now records another process (host " +
                                 holder.hostname.value_or("?") + ", pid " + pid +
                                 "), which took the id over while this one was taken for gone; it claims no more jobs");
  if (hooks.lost) hooks.lost(holder);
}

// A run's own beat: renews the entry while it records the run's process,
// takes it again when it is gone.
Result<void> beat_own(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns,
                      const std::optional<std::string>& resource_health, ReapGate* gate, const BeatHooks& hooks,
                      int64_t window_ms) {
  auto found = store.own_worker_heartbeat(worker_id, resource_health, ns, *hooks.process);
  if (!found) {
    if (gate != nullptr) gate->note_failed_beat();
    return fail(std::move(found.error()));
  }
  if (found->entry == OwnBeat::Entry::Other) {
    entry_taken(worker_id, gate, hooks, found->holder);
    return {};
  }
  std::optional<WorkerRegistration> entry;
  if (found->entry == OwnBeat::Entry::Missing && hooks.registration) entry = hooks.registration();
  if (entry) {
    // Taken again only while no other process took it meanwhile.
    auto taken = store.take_worker_entry(*entry, std::nullopt);
    if (!taken) {
      if (gate != nullptr) gate->note_failed_beat();
      return fail(std::move(taken.error()));
    }
    if (*taken) {
      entry_taken(worker_id, gate, hooks, **taken);
      return {};
    }
  }
  if (gate != nullptr) {
    if (gate->note_beat(monotonic_now_ms(), entry.has_value(), window_ms)) {
      log_reap_hold(worker_id, entry.has_value(), window_ms);
    }
  }
  if (entry) {
    log_warn(kHeartbeatTarget, "[tarvon] worker " + worker_id +
                                   " was missing from the worker registry (the store lost it, or a worker that "
                                   "took this one for dead removed it); registered again");
  }
  if (found->draining && hooks.drain_requested) hooks.drain_requested();
  return {};
}

}  // namespace

Result<void> beat_once(const Storage& store, const std::string& worker_id, const std::optional<std::string>& ns,
                       const std::optional<std::string>& resource_health, ReapGate* gate, const BeatHooks& hooks,
                       int64_t window_ms) {
  if (hooks.process) return beat_own(store, worker_id, ns, resource_health, gate, hooks, window_ms);
  auto draining = store.worker_heartbeat(worker_id, resource_health, ns);
  if (!draining) {
    if (gate != nullptr) gate->note_failed_beat();
    return fail(std::move(draining.error()));
  }
  if (gate != nullptr) {
    if (gate->note_beat(monotonic_now_ms(), false, window_ms)) {
      log_reap_hold(worker_id, false, window_ms);
    }
  }
  if (draining->value_or(false) && hooks.drain_requested) hooks.drain_requested();
  return {};
}

HeartbeatThread::HeartbeatThread(const Storage& store, std::string worker_id, std::optional<std::string> ns,
                                 std::shared_ptr<ReapGate> gate, BeatHooks hooks)
    : store_(store.clone()),
      worker_id_(std::move(worker_id)),
      ns_(std::move(ns)),
      gate_(std::move(gate)),
      hooks_(std::move(hooks)) {}

HeartbeatThread::~HeartbeatThread() { stop(); }

Result<void> HeartbeatThread::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(CoreError::other(std::string("failed to start the heartbeat thread: ") + e.what()));
  }
  return {};
}

void HeartbeatThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopped_at_->set_at_most(CallDeadline::Clock::now());
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A beat_now under way has given up its wait too; it ends here.
  const std::lock_guard<std::mutex> beat(beat_mu_);
}

Result<void> HeartbeatThread::beat_locked() {
  const int64_t window = worker_liveness_window().count();
  const std::optional<std::string> health = hooks_.health ? hooks_.health() : std::nullopt;
  return beat_once(store_, worker_id_, ns_, health, gate_.get(), hooks_, window);
}

Result<void> HeartbeatThread::beat_now() {
  const std::lock_guard<std::mutex> beat(beat_mu_);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return {};
  }
  const ScopedCallDeadline bounded(stopped_at_);
  return beat_locked();
}

void HeartbeatThread::run() {
  name_this_thread("tarvon-beat");
  const ScopedCallDeadline bounded(stopped_at_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const int64_t window = worker_liveness_window().count();
    const auto period = std::chrono::milliseconds(std::max<int64_t>(heartbeat_interval_ms(window), 1));
    if (cv_.wait_for(lock, period, [this] { return stopping_; })) return;
    lock.unlock();
    {
      const std::lock_guard<std::mutex> beat_lock(beat_mu_);
      const int64_t began = monotonic_now_ms();
      if (auto beat = beat_locked(); !beat) {
        const bool outage = hooks_.failed && hooks_.failed(beat.error(), began);
        log(outage ? LogLevel::Debug : LogLevel::Warn, kHeartbeatTarget,
            "worker heartbeat failed: " + beat.error().message());
      } else if (hooks_.answered) {
        hooks_.answered();
      }
    }
    lock.lock();
  }
}

}  // namespace tarvon
