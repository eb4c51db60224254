// Test helpers for the job road: a migrated SQLite store in a temporary
// directory behind the Storage front, job rows written straight through the
// write catalogue, and small readers of what the store holds afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/test_support.h"
#include "core/records/job.h"
#include "core/base/notify.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/storage.h"
#include "core/storage/wake.h"

namespace tarvon::testing {

// A fresh migrated store file; `store` is the front, `sqlite()` its backend.
class RunStore {
 public:
  // `pool_size` 1 makes every operation use the same connection, so a
  // per-connection limit set by a test applies to all of them.
  explicit RunStore(uint32_t pool_size = 8);
  const Storage& store() const { return *store_; }
  const SqliteStorage& sqlite() const { return *sqlite_backend(*store_); }

  // Runs SQL text (tests only: triggers, direct changes).
  void exec(const std::string& sql) const;
  // Lowers the bind limit of one pooled connection to SQLite's oldest
  // default (999), so a statement that does not chunk its id list fails.
  void limit_binds_to_999() const;
  int64_t count(const std::string& sql) const;
  // Optional text of the first column of the first row (nullopt for NULL or no row).
  std::optional<std::string> text(const std::string& sql) const;

  // Writes `job` as a jobs row (started_at, completed_at, result, error and
  // progress written too when set).
  void insert(const Job& job) const;
  // A job_dependencies edge: `job_id` waits for `depends_on`.
  void depend(const std::string& job_id, const std::string& depends_on) const;
  void claim_row(const std::string& job_id, const std::string& owner, int64_t claimed_at,
                 std::optional<int64_t> epoch, std::optional<int64_t> settle_deadline_ms = std::nullopt) const;

  std::optional<Job> live(const std::string& id) const;
  std::optional<Job> archived(const std::string& id) const;

 private:
  testing_support::TempDir dir_;
  std::optional<Storage> store_;
};

// A pending job of `queue` due at `scheduled_at`.
Job pending_job(const std::string& id, const std::string& queue = "default", int64_t scheduled_at = 1000,
                int32_t priority = 0);
// A running job started at `started_at`.
Job running_job(const std::string& id, int64_t started_at = 1000, int32_t retry_count = 0);

}  // namespace tarvon::testing
