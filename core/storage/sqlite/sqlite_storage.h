// SqliteStorage: the SQLite store, a handle over one database file shared
// by every thread of the process. Its operations are documented once, in the
// contract (core/storage/store.h); those SQLite shares with PostgreSQL are
// written once in SqlStore (core/storage/sqlstore/sql_store.h), which this
// store gives its frame: a pooled connection, and an immediate transaction
// behind the write gate. What is said here is what SQLite does its own way.
//
// Copies share the connection pool (up to 8 connections, each with the
// store's pragmas). The store lives until its last copy is dropped. SQLite
// has no listener: a push-mode worker hears of the jobs its own process
// enqueues through the storage front's wake hints, and of commits made
// elsewhere through watch_changes (sqlite_change_watch.h).
//
// Every operation follows one frame: compute what it needs first (now, ids),
// take a pooled connection (CoreError::Pool when none comes within the
// connection timeout), run one statement or one immediate transaction on it,
// and give the connection back on every path. with_connection and
// with_immediate_transaction are that frame for the operations of this store;
// the immediate transactions of one process take turns on a write gate
// shared by every copy.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sqlite/sqlite_pool.h"
#include "core/db/sqlite/sqlite_session.h"
#include "core/records/job.h"
#include "core/storage/job_road.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/store.h"

namespace tarvon {

class Storage;

class SqliteStorage final : public SqlStore {
 public:
  // The pool settings of the store, for `db_path` and `max_size`
  // connections.
  static SqlitePoolOptions pool_options(std::string db_path, uint32_t max_size);

  // Opens the database file at `db_path` (a plain path; missing parent
  // directories are created), fills the pool of `max_size` (at least 1)
  // connections and, when `auto_migrate` is set, migrates; a failed
  // migration fails the open. Every failure is a storage error "cannot open
  // the SQLite store {absolute path}: {reason}", the reason being the
  // failure's display text.
  static Result<SqliteStorage> open(std::string db_path, uint32_t max_size, bool auto_migrate);
  // The same with every pool setting given (tests shorten the timeouts).
  static Result<SqliteStorage> open_with(SqlitePoolOptions options, bool auto_migrate);

  // A schema; no listener; one job per claim round by default.
  StoreCapabilities capabilities() const override;
  // A SqliteChangeWatch on the database file.
  std::unique_ptr<ChangeWatch> watch_changes(std::function<void()> on_change) const override;
  // The pool's file identity, taken when it opened, against what the path
  // names now.
  Result<void> verify_identity() const override;

  // ---- The topic lease (sqlite_topics.cc): one immediate transaction
  // behind the write gate. ----

  Result<std::vector<TopicMessage>> lease_topic_messages(const std::string& topic,
                                                         const std::string& subscription_name, int64_t limit,
                                                         int64_t visibility_ms) const override;

  // The frame of SqlStore's operations, and of this store's own below:
  // they differ only in the session type the body sees (the SQLite
  // operations may step a prepared statement of the connection).
  //
  // Runs `body(PooledConn&)` on a pooled connection and returns its result.
  template <typename Body>
  std::invoke_result_t<Body&, PooledConn&> with_connection(Body&& body) const {
    auto lease = pool_->get();
    if (!lease) return fail(std::move(lease.error()));
    return body(**lease);
  }

  // with_connection around an immediate transaction. The writers of this
  // process queue on the store's write gate before they take a connection:
  // SQLite's busy handler makes a writer that finds the lock taken sleep
  // 1, 2, 5, ... ms, which two of our own threads taking turns (claims and
  // completions) paid on nearly every turn, while the gate hands the turn
  // over at once, in the order it was asked for (sqlite_write_gate.h), so
  // that those two never keep an occasional writer (a heartbeat) waiting.
  // Other processes still meet at SQLite's lock.
  // A writer whose call deadline (core/base/call_deadline.h) passes while it
  // waits for its turn fails as on a busy database.
  template <typename Body>
  std::invoke_result_t<Body&, PooledConn&> with_immediate_transaction(Body&& body) const {
    auto turn = take_turn();
    if (!turn) return fail(std::move(turn.error()));
    return with_connection([&](PooledConn& c) { return immediate_transaction(c, body); });
  }

  SqlitePool& pool() const { return *pool_; }

 protected:
  Result<void> run_on_session(const SessionBody& body) const override;
  Result<void> run_in_transaction(WriteLock lock, const SessionBody& body) const override;
  // The migrations sort in files (kSqliteTempStoreInFiles); then the
  // session keeps its temporary storage in memory again.
  Result<void> prepare_schema(SqlSession& session) const override;
  Result<void> end_schema(SqlSession& session) const override;

 private:
  explicit SqliteStorage(std::shared_ptr<SqlitePool> pool);

  std::shared_ptr<SqlitePool> pool_;
  Result<std::unique_lock<SqliteWriteGate>> take_turn() const;

  std::shared_ptr<SqliteWriteGate> write_gate_;
};

// The SQLite store behind a front, or nullptr for another store. For tests
// and tools that reach into SQLite itself; the engine asks capabilities().
const SqliteStorage* sqlite_backend(const Storage& storage);
// A front over a copy of `store` (which shares its pool).
Storage sqlite_front(const SqliteStorage& store);

}  // namespace tarvon
