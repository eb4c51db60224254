// SqlitePool: the connection pool of the SQLite store.
//
// The pool keeps up to max_size connections to one database file open, each
// customized once (the store's pragmas) before it is first handed out. open()
// fills the pool; it fails at once with SQLite's reason when a connection
// cannot be opened for any reason but a busy database (a directory, a file
// that is no database, a place it may not write), and otherwise when the
// pool is not full within the connection timeout.
// get() hands out the idle connection given back last, opening one when fewer
// than max_size exist, or waits for one to come back; past the connection timeout it fails
// with CoreError::Pool "timed out waiting for connection", followed by ": "
// and the last error met while opening a connection, when there was one.
//
// A connection is tested when it is taken (not inside a transaction, not
// marked broken; no query runs per checkout), closed and replaced when it has been idle longer than the
// idle timeout or open longer than the lifetime, and never reused when it
// comes back broken or still inside a transaction: such a connection is
// closed and a replacement opened at once. A slot whose replacement could not
// be opened, and an expired connection found at checkout, are refilled by the
// get() that needs a connection.
//
// Every connection leaves its log checkpoints to the pool's checkpointer
// (sqlite_checkpointer.h), so no operation pays for one inside its
// transaction. A connection that comes back from a write refused for lack
// of space asks the checkpointer to cut the log, whose file is then most
// likely what filled the disk.
//
// Last in, first out: SQLite drops a connection's page cache whenever another
// connection wrote since it last read, so the connection used a moment ago is
// the one most likely to still hold the pages an operation needs; taking the
// one idle longest made nearly every read of the worker go back to the file.
//
// Thread-safe. Leases keep the pool alive; a lease is used by one thread at a
// time and goes back to the pool when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/db/sqlite/sqlite_checkpointer.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/db/sqlite/sqlite_fork.h"
#include "core/db/fault_plan.h"
#include "core/db/sqlite/sqlite_session.h"

namespace tarvon {

struct SqlitePoolOptions {
  // Opened by SQLite as a plain file path.
  std::string path;
  uint32_t max_size = 8;
  // Both the wait for a free connection and the wait for the pool to fill at open.
  std::chrono::milliseconds connection_timeout{30000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
};

// The file a path names: its device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What `path` names now; none when it names nothing.
std::optional<FileIdentity> file_identity(const std::string& path);

// Runs on every new connection before it is first handed out; an error
// discards the connection.
using SqliteConnCustomizer = std::function<Result<void>(SqliteConn&)>;

class SqlitePool;

// A connection taken from the pool; returned when destroyed.
class SqliteLease {
 public:
  SqliteLease(SqliteLease&& other) noexcept = default;
  SqliteLease& operator=(SqliteLease&&) = delete;
  SqliteLease(const SqliteLease&) = delete;
  SqliteLease& operator=(const SqliteLease&) = delete;
  ~SqliteLease();

  PooledConn& operator*() { return entry_->conn; }
  PooledConn* operator->() { return &entry_->conn; }

 private:
  friend class SqlitePool;
  // Destroyed last: the use ends once the connection is back.
  SqliteUse use_;
  struct Entry {
    PooledConn conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };
  SqliteLease(SqliteUse use, std::shared_ptr<SqlitePool> pool, Entry entry);

  std::shared_ptr<SqlitePool> pool_;
  std::optional<Entry> entry_;
};

class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // Builds the pool and waits until it holds max_size connections.
  static Result<std::shared_ptr<SqlitePool>> open(SqlitePoolOptions options, SqliteConnCustomizer customizer);

  // A connection, waiting at most the connection timeout.
  Result<SqliteLease> get();

  // The database file the pool's connections are opened on.
  const std::string& path() const { return options_.path; }
  // Connections open (idle, leased or being opened) and idle right now.
  size_t open_count() const;
  size_t idle_count() const;
  const SqliteCheckpointer& checkpointer() const { return checkpointer_; }
  // The file the path named once the pool was full (none for a file SQLite
  // keeps only in memory).
  const std::optional<FileIdentity>& opened_identity() const { return opened_identity_; }
  SqliteCheckpointer& checkpointer() { return checkpointer_; }

  const SqlitePoolOptions& options() const { return options_; }

  // Tests: every connection handed out from now on fails as `faults` says
  // (null: no faults).
  void set_faults(std::shared_ptr<FaultPlan> faults) { faults_.store(std::move(faults)); }

  // Use open().
  SqlitePool(SqlitePoolOptions options, SqliteConnCustomizer customizer);
  ~SqlitePool();
  SqlitePool(const SqlitePool&) = delete;
  SqlitePool& operator=(const SqlitePool&) = delete;

  // Around a fork, once no thread uses SQLite (sqlite_fork.h): the pool's
  // and its checkpointer's locks are taken, then let go in the parent; the
  // child drops the parent's connections and starts afresh.
  void fork_prepare();
  void fork_parent();
  void fork_child();

 private:
  friend class SqliteLease;
  using Entry = SqliteLease::Entry;
  using Clock = std::chrono::steady_clock;

  Result<Entry> connect();
  bool expired(const Entry& e, Clock::time_point now) const;
  CoreError timeout_error() const;
  SqliteLease lend(SqliteUse use, Entry entry);
  void give_back(Entry entry);

  const SqlitePoolOptions options_;
  const SqliteConnCustomizer customizer_;
  // Checkpoints the log for every connection of the pool; declared before
  // the connections, so it outlives them.
  SqliteCheckpointer checkpointer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> idle_;
  // Idle, leased and being opened.
  size_t open_ = 0;
  std::optional<std::string> last_error_;
  std::optional<FileIdentity> opened_identity_;
  std::atomic<std::shared_ptr<FaultPlan>> faults_;
};

}  // namespace tarvon
