/*
 * Forwards storage calls to the backend and adds wake-ups for the local dispatcher. Copies share
 * one backend and one Local block, while each carries its own capabilities, first read at
 * construction. Those capabilities choose the path for a ready job: a store with a listener
 * announces it, otherwise the local hint and notify do. The wake-up after completions depends on
 * the push flag instead.
 */
#include "core/storage/storage.h"

#include <algorithm>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/notify.h"
#include "core/storage/quota_cache.h"
#include "core/storage/contract.h"
#include "core/storage/wake.h"

namespace tarvon {

struct Storage::Local {
  WakeHint wake_hint;
  Notify dispatch_notify;
  std::atomic<bool> push_listener_active{false};
  QuotaCache quota_cache;
};

// caps_ has to stay declared after backend_, since it is read through the pointer already moved
// into that member, which must not be null.
Storage::Storage(std::shared_ptr<const Store> backend)
    : backend_(std::move(backend)), local_(std::make_shared<Local>()), caps_(backend_->capabilities()) {}

Storage Storage::with_payload_bound(uint64_t bound) const {
  Storage out = *this;
  // Compares with this handle's own bound, so chained calls can only narrow it: 100 and then 200
  // leaves 100.
  out.caps_.max_payload_bytes = std::min(bound, caps_.max_payload_bytes);
  return out;
}

WakeHint& Storage::wake_hint() const { return local_->wake_hint; }
Notify& Storage::dispatch_notify() const { return local_->dispatch_notify; }
std::atomic<bool>& Storage::push_listener_active() const { return local_->push_listener_active; }
QuotaCache& Storage::quota_cache() const { return local_->quota_cache; }

Result<std::shared_ptr<const WorkflowStore>> Storage::workflow_store(std::optional<std::string> ns) const {
  return backend_->open_workflow_store(backend_, std::move(ns));
}

Result<MigrationReport> Storage::migrate() const {
  auto report = backend_->migrate();
  if (!report) return report;
  if (auto r = check_storage_contract(); !r) return fail(std::move(r.error()));
  return report;
}

Result<bool> Storage::is_migrated() const {
  return backend_->is_migrated();
}

Result<void> Storage::check_storage_contract() const { return tarvon::check_storage_contract(*this); }

Result<uint64_t> Storage::archive_old_jobs(int64_t cutoff) const {
  return backend_->archive_old_jobs(cutoff);
}

Result<std::optional<std::string>> Storage::get_setting(std::string_view key) const {
  return backend_->get_setting(key);
}

Result<void> Storage::set_setting(std::string_view key, std::string_view value) const {
  return backend_->set_setting(key, value);
}

void Storage::notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const {
  if (at > now_unix_ms()) return;
  if (caps_.listener) {
    backend_->notify_job_ready(ns, queue, at);
    return;
  }
  hint_wake(wake_hint(), dispatch_notify(), at);
}

void Storage::notify_ready_dependents(const std::vector<std::string>& completed_ids) const {
  // Tested first so that completions cost no dependents query while no push listener runs.
  if (!push_listener_active().load()) return;
  auto found = backend_->has_dependents(completed_ids);
  if (!found) {
    log_warn("tarvon_core::storage::sqlite",
             "push-dispatch: dependents lookup after completion failed: " + found.error().message());
    return;
  }
  if (!*found) return;
  // Set before the notify, so a dispatcher it wakes already finds the due mark.
  wake_hint().set_due_now();
  dispatch_notify().notify();
}

}  // namespace tarvon
