/*
 * Opens the SQLite database file and runs the store's work over a connection pool and a write
 * gate. Opening goes through open_with, which makes the parent directories, opens the pool, wraps
 * it in a store and, if asked, migrates; a failure at each of these stages is reworded by
 * open_failure. After that, immediate transactions wait for a turn at the gate and then for a
 * connection, while exclusive transactions and plain sessions ask for a connection directly. Pool
 * and gate are held by shared pointers, so copies of a store queue at the same gate.
 */
#include "core/storage/sqlite/sqlite_storage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <sqlite3.h>
#include <unistd.h>

#include "core/base/call_deadline.h"
#include "core/base/text_forms.h"
#include "core/db/sqlite/sqlite_pragmas.h"
#include "core/storage/sqlite/sqlite_change_watch.h"

namespace tarvon {
namespace {

// The default ".tarvon/tarvon.db" must open in a fresh directory.
Result<void> create_parent_directories(const std::string& db_path) {
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  // A bare name such as "tarvon.db" has no parent path, so there is nothing to make.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(CoreError::storage("cannot create the directory " + named_text(parent.string()) + ": " + ec.message()));
  return {};
}

// What SQLite's "unable to open database file" leaves unsaid, read from the
// file system as this process sees it; empty when nothing there explains it.
std::string cant_open_cause(const std::filesystem::path& file) {
  // A bare file name gets "." here, so that the folder checks below have something to ask about.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const auto writable = [](const std::filesystem::path& p) { return ::access(p.c_str(), W_OK | X_OK) == 0; };
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  // A missing file is an ordinary answer, handled further down; another error means that the file
  // could not even be looked up.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return "its folder " + named_text(folder.string()) + " cannot be searched by this process (" + ec.message() + ")";
  }
  if (std::filesystem::is_directory(status)) return "it is a folder, not a file";
  if (std::filesystem::exists(status)) {
    if (::access(file.c_str(), R_OK) != 0) return "the file is not readable by this process";
    if (::access(file.c_str(), W_OK) != 0) return "the file is not writable by this process";
    if (!writable(folder)) {
      return "its folder " + named_text(folder.string()) + " is not writable by this process, and SQLite makes its log files "
             "(-wal, -shm) beside the store's file";
    }
    return "";
  }
  // From here on the file does not exist. The folder's existence is tested before its permissions,
  // since access() fails for a missing folder too and would give the wrong cause.
  if (!std::filesystem::is_directory(folder, ec)) return "its folder " + named_text(folder.string()) + " does not exist";
  if (!writable(folder)) {
    return "the file does not exist and its folder " + named_text(folder.string()) +
           " is not writable by this process, so a new store cannot be made there";
  }
  return "";
}

// A store that failed to open, as the caller sees it: the file's absolute
// path (the text stands on its own in a log) and the reason (a storage
// error's own text, so that "storage error" is not said twice, with what
// the file system tells of a file SQLite could not open).
CoreError open_failure(const std::string& path, const CoreError& reason) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string why = reason.kind() == CoreError::Kind::Storage ? reason.text() : reason.message();
  // The low byte of an extended SQLite code is its primary code: SQLITE_CANTOPEN_ISDIR is 526, and
  // 526 & 0xff is 14, SQLITE_CANTOPEN. Without the mask the extended forms would get no
  // explanation.
  if (const int code = reason.driver_code() & 0xff; code == SQLITE_CANTOPEN || code == SQLITE_READONLY) {
    if (const std::string cause = cant_open_cause(ec ? std::filesystem::path(path) : absolute); !cause.empty()) {
      why += ": " + cause;
    }
  }
  // The driver code and the store condition are carried over, so callers can still tell failures
  // apart after the text has been rewritten.
  return CoreError::storage("cannot open the SQLite store " + named_text(ec ? path : absolute.string()) + ": " + why,
                            reason.driver_code(), false)
      .with_store_condition(reason.store_condition());
}

}  // namespace

// Runs for a newly opened pool, not for a copy of a store. The pool's checkpointer is given the
// same gate the writers queue on.
SqliteStorage::SqliteStorage(std::shared_ptr<SqlitePool> pool)
    : pool_(std::move(pool)), write_gate_(std::make_shared<SqliteWriteGate>()) {
  pool_->checkpointer().set_write_gate(write_gate_);
}

// Without a call deadline this blocks until the gate is free. With one it waits in slices:
// next_look sets the end of each slice, and wait_over decides whether to give up. The slices
// matter because another thread may set the deadline while this one is already waiting. The
// returned lock owns the turn, and destroying it passes the turn on.
Result<std::unique_lock<SqliteWriteGate>> SqliteStorage::take_turn() const {
  if (!call_deadline::bounded()) return std::unique_lock<SqliteWriteGate>(*write_gate_);
  const auto began = std::chrono::steady_clock::now();
  // Deferred, because a plain unique_lock would block in its constructor with no regard for the
  // deadline.
  std::unique_lock<SqliteWriteGate> turn(*write_gate_, std::defer_lock);
  while (!turn.try_lock_until(call_deadline::next_look(began, began + std::chrono::hours(24)))) {
    if (call_deadline::wait_over(began)) return fail(sqlite_error("database is locked", SQLITE_BUSY));
  }
  return turn;
}

// temp_store is a setting of one connection, so it has to be changed on the very session that runs
// the migrations.
Result<void> SqliteStorage::prepare_schema(SqlSession& session) const {
  auto set = session.exec(SqlQuery{kSqliteTempStoreInFiles});
  if (!set) return fail(std::move(set.error()));
  return {};
}

// The connection goes back to the pool afterwards, and later operations on it would otherwise
// inherit the setting made for the migrations.
Result<void> SqliteStorage::end_schema(SqlSession& session) const {
  auto set = session.exec(SqlQuery{kSqliteTempStoreInMemory});
  if (!set) return fail(std::move(set.error()));
  return {};
}

// Takes no turn at the gate and begins no transaction, so a body that writes here meets other
// writers at SQLite's own lock.
Result<void> SqliteStorage::run_on_session(const SessionBody& body) const {
  return with_connection([&body](PooledConn& c) { return body(c); });
}

// Immediate writers take their turn at the write gate, as every immediate
// transaction of this store does; the exclusive lock acquisition meets the
// others at SQLite's own lock.
Result<void> SqliteStorage::run_in_transaction(WriteLock lock, const SessionBody& body) const {
  if (lock != WriteLock::Exclusive) {
    return with_immediate_transaction([&body](PooledConn& c) { return body(c); });
  }
  return with_connection([&](PooledConn& c) {
    return with_transaction(c, lock, [&body](PooledConn& tx) { return body(tx); });
  });
}

StoreCapabilities SqliteStorage::capabilities() const {
  StoreCapabilities caps;
  caps.schema = true;
  return caps;
}

std::unique_ptr<ChangeWatch> SqliteStorage::watch_changes(std::function<void()> on_change) const {
  return SqliteChangeWatch::start(pool_->path(), std::move(on_change));
}

Result<void> SqliteStorage::verify_identity() const {
  const std::optional<FileIdentity> opened = pool_->opened_identity();
  // With no identity recorded at opening there is nothing to compare, and the check passes.
  if (!opened) return {};
  const std::optional<FileIdentity> now = file_identity(pool_->path());
  // Renaming another file over the path gives a different identity, while the pool's open
  // connections still work on the old file.
  if (now && *now == *opened) return {};
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(pool_->path(), ec);
  return fail(CoreError::storage("the store file " + (ec ? pool_->path() : absolute.string()) +
                                 (now ? " was replaced by another file" : " was removed") +
                                 " while the store was open"));
}

SqlitePoolOptions SqliteStorage::pool_options(std::string db_path, uint32_t max_size) {
  SqlitePoolOptions options;
  options.path = std::move(db_path);
  options.max_size = max_size;
  return options;
}

Result<SqliteStorage> SqliteStorage::open(std::string db_path, uint32_t max_size, bool auto_migrate) {
  return open_with(pool_options(std::move(db_path), max_size), auto_migrate);
}

Result<SqliteStorage> SqliteStorage::open_with(SqlitePoolOptions options, bool auto_migrate) {
  // Copied first, because options is moved into the pool and the later failure messages still need
  // the path.
  const std::string path = options.path;
  if (auto r = create_parent_directories(options.path); !r) return fail(open_failure(path, r.error()));
  // The hook sets up each connection, since settings such as synchronous and temp_store do not
  // carry over from one connection to another.
  auto pool = SqlitePool::open(std::move(options),
                               [](SqliteConn& conn) { return SqlitePragmaCustomizer{}.on_acquire(conn); });
  if (!pool) return fail(open_failure(path, pool.error()));
  SqliteStorage store(std::move(*pool));
  if (auto_migrate) {
    if (auto report = store.migrate(); !report) return fail(open_failure(path, report.error()));
  }
  return store;
}

}  // namespace tarvon
