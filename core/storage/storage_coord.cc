// The coordination front: plain dispatch, except the one retry of
// pause_queue and take_worker_entry, and hold_lock, which composes extend and
// acquire.
#include "core/storage/retry_once.h"
#include "core/storage/storage.h"

namespace tarvon {

using OptNs = std::optional<std::string>;

// The closure captures its arguments by reference and can run twice, but only within this call, so
// the views stay valid. A second run happens when the first fails with a unique violation; the
// outcome of that second run is returned whatever it is, and other errors pass straight through.
Result<void> Storage::pause_queue(std::string_view queue_name, const OptNs& ns) const {
  return retry_once_on_unique_violation([&] { return backend_->pause_queue(queue_name, ns); });
}

Result<void> Storage::resume_queue(std::string_view queue_name, const OptNs& ns) const {
  return backend_->resume_queue(queue_name, ns);
}

Result<std::vector<std::string>> Storage::list_paused_queues(const OptNs& ns) const {
  return backend_->list_paused_queues(ns);
}

// No range check is made here: the maximum, the refill rate and the cost reach the backend as the
// caller gave them.
Result<bool> Storage::take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const {
  return backend_->take_tokens(key, max_tokens, refill_rate, cost);
}

Result<std::optional<CircuitBreakerState>> Storage::get_circuit_breaker(std::string_view task_name) const {
  return backend_->get_circuit_breaker(task_name);
}

Result<std::vector<CircuitBreakerState>> Storage::list_circuit_breakers() const {
  return backend_->list_circuit_breakers();
}

Result<void> Storage::save_circuit_breaker(const CircuitBreakerState& state) const {
  return backend_->save_circuit_breaker(state);
}

Result<std::vector<std::pair<std::string, std::string>>> Storage::list_settings() const {
  return backend_->list_settings();
}

Result<bool> Storage::delete_setting(std::string_view key) const {
  return backend_->delete_setting(key);
}

Result<bool> Storage::set_setting_if(std::string_view key, const OptNs& expected, std::string_view value) const {
  return backend_->set_setting_if(key, expected, value);
}

Result<bool> Storage::acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return backend_->acquire_lock(lock_name, owner_id, ttl_ms);
}

// False must stay distinct from an error: hold_lock takes false as leave to try acquire_lock, but
// gives up on an error.
Result<bool> Storage::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return backend_->extend_lock(lock_name, owner_id, ttl_ms);
}

Result<bool> Storage::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  return backend_->release_lock(lock_name, owner_id);
}

// Two layers to test: a failed Result means the read itself failed, while an empty optional inside
// a good Result means there was no lock to describe.
Result<std::optional<LockInfo>> Storage::get_lock_info(std::string_view lock_name) const {
  return backend_->get_lock_info(lock_name);
}

Result<uint64_t> Storage::reap_expired_locks() const {
  return backend_->reap_expired_locks();
}

// Extending comes first so that an owner who already holds the lock keeps its original acquisition
// time and only moves the expiry. With a 60000 ms term, owner a's first call fails to extend and
// acquires; its second call extends; a call by b in that time fails at both steps and gets false.
// The steps are two separate backend calls, so when the first says false, the second alone
// decides.
Result<bool> Storage::hold_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  auto extended = extend_lock(lock_name, owner_id, ttl_ms);
  // An error leaves it unknown whether the owner holds the lock, so it is passed up without trying
  // to acquire. This test also has to come before the dereference below.
  if (!extended) return extended;
  if (*extended) return true;
  // Reached when this owner had nothing to extend. The lock may be absent, expired or held by
  // another, and acquire_lock tells these apart.
  return acquire_lock(lock_name, owner_id, ttl_ms);
}

Result<std::vector<WorkerRecord>> Storage::list_workers(const OptNs& ns) const {
  return backend_->list_workers(ns);
}

// The front makes no ownership check of its own. The process travels with the id and namespace,
// leaving the check and the removal to one backend call.
Result<bool> Storage::deregister_own_worker(std::string_view worker_id, const OptNs& ns,
                                            const WorkerProcess& process) const {
  return backend_->deregister_own_worker(worker_id, ns, process);
}

Result<bool> Storage::mark_own_worker_draining(std::string_view worker_id, const OptNs& ns,
                                               const WorkerProcess& process) const {
  return backend_->mark_own_worker_draining(worker_id, ns, process);
}

// Two processes taking one absent entry at once can both find none and both
// insert; the second, refused by the registry's key, finds the first's
// process there and is refused.
Result<std::optional<WorkerProcess>> Storage::take_worker_entry(const WorkerRegistration& registration,
                                                                std::optional<int64_t> seen_heartbeat) const {
  // Both attempts pass the same registration and seen_heartbeat, so only the contents of the store
  // can differ between them.
  return retry_once_on_unique_violation([&] { return backend_->take_worker_entry(registration, seen_heartbeat); });
}

Result<std::vector<WorkerBeat>> Storage::list_worker_beats() const { return backend_->list_worker_beats(); }

// Takes the same WorkerBeat values that list_worker_beats returns. Nothing is compared here; the
// list is handed to the backend as the caller saw it.
Result<std::vector<std::string>> Storage::remove_unchanged_workers(const std::vector<WorkerBeat>& seen) const {
  return backend_->remove_unchanged_workers(seen);
}

Result<bool> Storage::request_worker_drain(std::string_view worker_id, const OptNs& ns) const {
  return backend_->request_worker_drain(worker_id, ns);
}

Result<void> Storage::set_worker_status(std::string_view worker_id, bool draining, const OptNs& ns) const {
  return backend_->set_worker_status(worker_id, draining, ns);
}

// The answer has three levels: an error, an empty optional, or a bool. Testing the optional in a
// condition only asks whether a value is present, so one holding false still counts as true;
// unwrap both layers before reading the flag.
Result<std::optional<bool>> Storage::worker_heartbeat(std::string_view worker_id,
                                                      const std::optional<std::string>& resource_health,
                                                      const OptNs& ns) const {
  return backend_->worker_heartbeat(worker_id, resource_health, ns);
}

Result<OwnBeat> Storage::own_worker_heartbeat(std::string_view worker_id,
                                              const std::optional<std::string>& resource_health, const OptNs& ns,
                                              const WorkerProcess& process) const {
  return backend_->own_worker_heartbeat(worker_id, resource_health, ns, process);
}

}  // namespace tarvon
