// Storage: the one value that stands for the configured store.
//
// A tagged value over the backends (std::variant; the SQLite store for now).
// Each operation looks at the variant and calls the backend operation of the
// same name with the same arguments, returning its result unchanged; the
// few operations that add behaviour of their own (migrate's contract check,
// the wake-ups of the local dispatcher) say so below. The front opens no
// transaction, takes no lock and holds no connection of its own.
//
// clone() (like a copy) shares every pool, cache and wake channel with the
// source and may move to another thread. Every operation blocks the calling
// thread until the backend answers. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/records/core_error.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/sqlite/sqlite_storage.h"

namespace tarvon {

class Storage {
 public:
  using Backend = std::variant<SqliteStorage>;

  explicit Storage(SqliteStorage sqlite) : backend_(std::move(sqlite)) {}

  // A second handle on the same store.
  Storage clone() const { return *this; }

  // The SQLite store behind this value, or nullptr for another backend.
  const SqliteStorage* sqlite() const { return std::get_if<SqliteStorage>(&backend_); }

  // Applies the pending migrations and archives terminal jobs, then checks
  // the contract floor: a floor this build does not meet fails the call
  // after the schema is already current.
  Result<MigrationReport> migrate() const;
  Result<bool> is_migrated() const;
  // Refuses this build when the stored contract floor is above its level
  // or is not a level.
  Result<void> check_storage_contract() const;

  Result<uint64_t> archive_old_jobs(int64_t cutoff) const;
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Result<void> set_setting(std::string_view key, std::string_view value) const;

  // A job of `queue` in `ns` became due at `at`: wakes this process's local
  // dispatcher unless `at` is still ahead. Never fails.
  void notify_job_ready(const std::optional<std::string>& ns, std::string_view queue, int64_t at) const;

  // ---- Enqueue (enqueue fronts with their wake-ups). ----

  // ---- Job reads, dependencies, error history, statistics and listings. ----

  // ---- The job road: claims, outcomes, dead letters, cancellation, execution claims. ----

  // ---- Coordination: queue pause, rate-limit tokens, circuit breakers, settings, locks, workers. ----

 private:
  Backend backend_;
};

}  // namespace tarvon
