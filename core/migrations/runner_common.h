// What the SQLite and PostgreSQL runners share: ordering a migration list,
// refusing two migrations of one name, and the loop that applies the ones
// not yet recorded.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/migrations/migration.h"
#include "core/base/core_error.h"

namespace tarvon {

// The list sorted by name (byte order, stable), or CoreError::config
// "duplicate migration version: {}" when two share a name.
Result<std::vector<Migration>> sorted_migrations(std::span<const Migration> migrations);

// The outcome of applying one migration: its error, and whether that error is
// the bookkeeping row colliding with a row another process recorded.
struct ApplyFailure {
  CoreError error;
  bool unique_violation = false;
};

// The migration names recorded in the bookkeeping table.
using AppliedVersions = std::set<std::string, std::less<>>;

// Applies, in name order, every migration whose name `read_versions` does
// not list, each through `apply`. When a migration's bookkeeping row
// collides with one another process recorded meanwhile, the versions are
// read again and the migration is skipped if it is there now. Returns the
// names applied here, in order.
Result<std::vector<std::string>> apply_pending_migrations(
    std::span<const Migration> migrations, const std::function<Result<AppliedVersions>()>& read_versions,
    const std::function<std::expected<void, ApplyFailure>(const Migration&)>& apply);

}  // namespace tarvon
