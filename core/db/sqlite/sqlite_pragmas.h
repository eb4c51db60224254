// SqlitePragmaCustomizer: the settings every connection of the SQLite store
// carries, applied once when the pool opens the connection.
//
// In this order, each as its own statement: write-ahead journal, a 5000 ms
// busy timeout (which bounds every wait for the write lock), a 64 MiB cap on
// the journal left after a checkpoint, synchronous NORMAL, and temporary
// storage in memory. The last keeps a statement's journal (what a write of
// several rows inside a transaction keeps to undo itself alone: a
// completion's archive and metrics inserts) in memory instead of spilling it
// past 64 KiB into a file created, written and removed again within the
// statement (a file opened, some 60 KiB written and removed every few
// jobs), and so the temporary b-trees of a grouping or a sort. What they
// hold is what one statement changed or orders: the store's bulk writes go
// slice by slice, its groupings keep a row per group and its sorted reads a
// page of rows (sqlite_query_plans_test.cc lists them); the migrations, whose
// index builds sort whole tables, run with temporary files. The first
// failing statement ends the setup and is its result; the pool then
// discards the connection.
#pragma once

#include <array>
#include <string_view>

#include "core/base/core_error.h"

namespace tarvon {

class SqliteConn;

inline constexpr std::string_view kSqliteTempStoreInMemory = "PRAGMA temp_store = MEMORY";
// SQLite's default, where a sort or a grouping larger than its share of the
// page cache goes on in a file: the migrations take it for their session
// (SqliteStorage), since an index built on an existing table sorts every
// row of it.
inline constexpr std::string_view kSqliteTempStoreInFiles = "PRAGMA temp_store = DEFAULT";

inline constexpr std::array<std::string_view, 5> kSqliteConnectionPragmas = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
    kSqliteTempStoreInMemory,
};

struct SqlitePragmaCustomizer {
  Result<void> on_acquire(SqliteConn& conn) const;
  // Nothing to undo when a connection is closed.
  void on_release(SqliteConn&) const {}
  // The debug form.
  static constexpr std::string_view name() { return "SqlitePragmaCustomizer"; }
};

}  // namespace tarvon
