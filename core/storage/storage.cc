#include "core/storage/storage.h"

#include "core/storage/contract.h"
#include "core/storage/wake.h"
#include "core/base/clock.h"

namespace tarvon {

Result<MigrationReport> Storage::migrate() const {
  auto report = std::visit([](const auto& b) { return b.migrate(); }, backend_);
  if (!report) return report;
  if (auto r = check_storage_contract(); !r) return fail(std::move(r.error()));
  return report;
}

Result<bool> Storage::is_migrated() const {
  return std::visit([](const auto& b) { return b.is_migrated(); }, backend_);
}

Result<void> Storage::check_storage_contract() const { return tarvon::check_storage_contract(*this); }

Result<uint64_t> Storage::archive_old_jobs(int64_t cutoff) const {
  return std::visit([cutoff](const auto& b) { return b.archive_old_jobs(cutoff); }, backend_);
}

Result<std::optional<std::string>> Storage::get_setting(std::string_view key) const {
  return std::visit([key](const auto& b) { return b.get_setting(key); }, backend_);
}

Result<void> Storage::set_setting(std::string_view key, std::string_view value) const {
  return std::visit([key, value](const auto& b) { return b.set_setting(key, value); }, backend_);
}

void Storage::notify_job_ready(const std::optional<std::string>& /*ns*/, std::string_view /*queue*/,
                               int64_t at) const {
  if (at > now_unix_ms()) return;
  if (const SqliteStorage* s = sqlite()) hint_wake(s->wake_hint(), s->dispatch_notify(), at);
}

}  // namespace tarvon
