// SqlitePragmaCustomizer: the settings every connection of the SQLite store
// carries, applied once when the pool opens the connection.
//
// In this order, each as its own statement: write-ahead journal, a 5000 ms
// busy timeout (which bounds every wait for the write lock), a 64 MiB cap on
// the journal left after a checkpoint, and synchronous NORMAL. The first
// failing statement ends the setup and is its result; the pool then discards
// the connection.
#pragma once

#include <array>
#include <string_view>

#include "core/base/core_error.h"

namespace tarvon {

class SqliteConn;

inline constexpr std::array<std::string_view, 4> kSqliteConnectionPragmas = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
};

struct SqlitePragmaCustomizer {
  Result<void> on_acquire(SqliteConn& conn) const;
  // Nothing to undo when a connection is closed.
  void on_release(SqliteConn&) const {}
  // The debug form.
  static constexpr std::string_view name() { return "SqlitePragmaCustomizer"; }
};

}  // namespace tarvon
