// What the SQLite and PostgreSQL runners share: ordering a migration list and
// refusing two migrations of one name.
#pragma once

#include <span>
#include <vector>

#include "core/migrations/migration.h"
#include "core/records/core_error.h"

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

}  // namespace tarvon
