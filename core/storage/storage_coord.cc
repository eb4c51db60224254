// The coordination front: plain dispatch, except the one retry of
// pause_queue and hold_lock, which composes extend and acquire.
#include "core/storage/retry_once.h"
#include "core/storage/storage.h"

namespace tarvon {

using OptNs = std::optional<std::string>;

Result<void> Storage::pause_queue(std::string_view queue_name, const OptNs& ns) const {
  return std::visit(
      [&](const auto& b) { return retry_once_on_unique_violation([&] { return b.pause_queue(queue_name, ns); }); },
      backend_);
}

Result<void> Storage::resume_queue(std::string_view queue_name, const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.resume_queue(queue_name, ns); }, backend_);
}

Result<std::vector<std::string>> Storage::list_paused_queues(const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.list_paused_queues(ns); }, backend_);
}

Result<bool> Storage::take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const {
  return std::visit([&](const auto& b) { return b.take_tokens(key, max_tokens, refill_rate, cost); }, backend_);
}

Result<std::optional<CircuitBreakerState>> Storage::get_circuit_breaker(std::string_view task_name) const {
  return std::visit([&](const auto& b) { return b.get_circuit_breaker(task_name); }, backend_);
}

Result<std::vector<CircuitBreakerState>> Storage::list_circuit_breakers() const {
  return std::visit([&](const auto& b) { return b.list_circuit_breakers(); }, backend_);
}

Result<void> Storage::save_circuit_breaker(const CircuitBreakerState& state) const {
  return std::visit([&](const auto& b) { return b.save_circuit_breaker(state); }, backend_);
}

Result<std::vector<std::pair<std::string, std::string>>> Storage::list_settings() const {
  return std::visit([&](const auto& b) { return b.list_settings(); }, backend_);
}

Result<bool> Storage::delete_setting(std::string_view key) const {
  return std::visit([&](const auto& b) { return b.delete_setting(key); }, backend_);
}

Result<bool> Storage::set_setting_if(std::string_view key, const OptNs& expected, std::string_view value) const {
  return std::visit([&](const auto& b) { return b.set_setting_if(key, expected, value); }, backend_);
}

Result<bool> Storage::acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return std::visit([&](const auto& b) { return b.acquire_lock(lock_name, owner_id, ttl_ms); }, backend_);
}

Result<bool> Storage::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return std::visit([&](const auto& b) { return b.extend_lock(lock_name, owner_id, ttl_ms); }, backend_);
}

Result<bool> Storage::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  return std::visit([&](const auto& b) { return b.release_lock(lock_name, owner_id); }, backend_);
}

Result<std::optional<LockInfo>> Storage::get_lock_info(std::string_view lock_name) const {
  return std::visit([&](const auto& b) { return b.get_lock_info(lock_name); }, backend_);
}

Result<uint64_t> Storage::reap_expired_locks(int64_t now) const {
  return std::visit([&](const auto& b) { return b.reap_expired_locks(now); }, backend_);
}

Result<bool> Storage::hold_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  auto extended = extend_lock(lock_name, owner_id, ttl_ms);
  if (!extended) return extended;
  if (*extended) return true;
  return acquire_lock(lock_name, owner_id, ttl_ms);
}

Result<void> Storage::register_worker(const WorkerRegistration& registration) const {
  return std::visit([&](const auto& b) { return b.register_worker(registration); }, backend_);
}

Result<std::vector<WorkerRecord>> Storage::list_workers(const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.list_workers(ns); }, backend_);
}

Result<std::vector<std::string>> Storage::reap_dead_workers() const {
  return std::visit([&](const auto& b) { return b.reap_dead_workers(); }, backend_);
}

Result<void> Storage::deregister_worker(std::string_view worker_id) const {
  return std::visit([&](const auto& b) { return b.deregister_worker(worker_id); }, backend_);
}

Result<std::vector<std::string>> Storage::list_live_workers(int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.list_live_workers(cutoff); }, backend_);
}

Result<bool> Storage::request_worker_drain(std::string_view worker_id, const OptNs& ns) const {
  return std::visit([&](const auto& b) { return b.request_worker_drain(worker_id, ns); }, backend_);
}

Result<void> Storage::set_worker_status(std::string_view worker_id, bool draining) const {
  return std::visit([&](const auto& b) { return b.set_worker_status(worker_id, draining); }, backend_);
}

Result<std::optional<bool>> Storage::worker_heartbeat(std::string_view worker_id,
                                                      const OptNs& resource_health) const {
  return std::visit([&](const auto& b) { return b.worker_heartbeat(worker_id, resource_health); }, backend_);
}

}  // namespace tarvon
