// SqliteConn: one owned libsqlite3 connection, and SqliteStmt: one owned
// prepared statement on it.
//
// A thin RAII layer over the C API that the storage and migration code share.
// Every failing call returns CoreError::storage carrying SQLite's own message;
// the connection's extended result code of the last call stays readable
// through last_extended_code(), so a caller can tell a unique-key violation
// (is_unique_violation) from other failures before it runs anything else.
//
// Thread-safety: a connection and its statements are used by one thread at a
// time; moving them between threads is fine. A statement must not outlive the
// connection it was prepared on.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/core_error.h"

namespace tarvon {

// True for the extended codes of a UNIQUE or PRIMARY KEY constraint failure.
bool is_unique_violation(int extended_code);

// True for SQLITE_BUSY and SQLITE_LOCKED with any extension: another
// connection holds a lock the call needed, and the same call may succeed later.
bool is_busy(int extended_code);

// What a failure with `extended_code` says of the store (see StoreCondition):
// lasting for a file that waiting will not mend (damaged, not a database, a
// statement the schema cannot run such as one on a missing table, a place
// it may not write, a file it cannot open); unavailable for a file that
// cannot take work now (locked by another connection, an I/O error, a full
// disk, a broken lock protocol). Neither for the rest (a constraint, a value
// too big): the statement was refused, not the store; a unique, primary
// key, foreign key, not-null or check constraint is marked integrity.
StoreCondition sqlite_store_condition(int extended_code);

// A storage error of SQLite's: its `text`, the extended code kept for
// callers, the unique-violation mark and the store condition of that code.
CoreError sqlite_error(std::string text, int extended_code);

// How long a call that finds the database busy keeps trying, SQLite's own
// busy timeout of each attempt included. One writer may hold the write lock
// for many seconds (a large batch, a long migration); failing the call after
// a single busy timeout made ordinary producers fail under such a writer.
inline constexpr std::chrono::milliseconds kBusyWaitTotal{30000};

// The total in force: kBusyWaitTotal unless a test set another (0: a busy
// call fails after one attempt).
std::chrono::milliseconds busy_wait_total();
void set_busy_wait_total(std::chrono::milliseconds total);

// SQLite's own busy timeout of each pooled connection: how long one attempt
// sleeps in SQLite's busy handler before BusyWait decides on another.
inline constexpr std::chrono::milliseconds kConnectionBusyTimeout{5000};

// The timeout given to connections opened from now on: kConnectionBusyTimeout
// unless a test set another (a writer holding the lock past it then takes
// the test a moment, not many seconds).
std::chrono::milliseconds connection_busy_timeout();
void set_connection_busy_timeout(std::chrono::milliseconds timeout);

// The retry schedule of one call against a busy database: again() answers
// whether to try once more and, if so, first pauses (10 ms, doubling up to
// 500 ms) while less than `total` has passed since the wait began, and the
// calling thread's call deadline (core/base/call_deadline.h) has not. An
// attempt whose busy handler gave up for a pending fork is made again as
// soon as the fork is done, even past `total` when the attempt began before
// it; the pause stands aside for forks (sqlite_fork.h).
class BusyWait {
 public:
  BusyWait() : BusyWait(busy_wait_total()) {}
  explicit BusyWait(std::chrono::milliseconds total);
  bool again(int extended_code);

 private:
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point attempt_began_;
  std::chrono::milliseconds pause_{10};
};

inline constexpr std::chrono::microseconds kBusyPollStep{1000};

// While alive, a pending fork (sqlite_fork.h) ends the calling thread's
// busy waits on connections with set_busy_polling: with Retry (a step that
// tries again after a busy answer) when the thread may stand aside for the
// fork, with GiveUp (a wait nobody needs, such as a commit's checkpoint)
// always. The waiting call then answers busy, and ended() says that the
// fork ended its last wait. Scopes nest; the innermost holds.
class ForkEndsBusyWait {
 public:
  enum class Then : uint8_t { Never, Retry, GiveUp };
  explicit ForkEndsBusyWait(Then then);
  ~ForkEndsBusyWait();
  ForkEndsBusyWait(const ForkEndsBusyWait&) = delete;
  ForkEndsBusyWait& operator=(const ForkEndsBusyWait&) = delete;

  // Whether a fork ended the calling thread's last busy wait; clears it.
  static bool ended();

 private:
  Then previous_;
};

class SqliteStmt {
 public:
  SqliteStmt(SqliteStmt&& other) noexcept;
  SqliteStmt& operator=(SqliteStmt&& other) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  // Parameters are numbered from 1, as in SQL.
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::string_view bytes);
  // Binds `bytes` without copying them: they must stay alive and unchanged
  // until the statement is reset or released.
  Result<void> bind_blob_in_place(int index, std::string_view bytes);

  // Runs one step: true when a row is available, false when done. Outside
  // a transaction a busy database is waited out (BusyWait): a statement
  // refused as busy in autocommit mode changed nothing. Such a wait stands
  // aside for a fork and goes on after it (sqlite_fork.h).
  Result<bool> step();
  // Makes the statement runnable again; bindings are kept.
  Result<void> reset();

  // Columns are numbered from 0 and read the current row.
  int column_count() const;
  bool is_null(int col) const;
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string column_blob(int col) const;
  std::optional<int64_t> column_opt_int64(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::string column_name(int col) const;

 private:
  friend class SqliteConn;
  SqliteStmt(sqlite3* db, sqlite3_stmt* stmt, bool* lent = nullptr) : db_(db), stmt_(stmt), lent_(lent) {}
  Result<void> check_bind(int rc);
  // Finalizes an owned statement; hands a lent one back to its cache.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for a statement lent out of the connection's cache: the flag marks
  // the cache entry busy until this handle is gone.
  bool* lent_ = nullptr;
};

class SqliteConn {
 public:
  static constexpr int kDefaultFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

  // Opens the database file at `path` (a plain path; no URI forms, and
  // ":memory:" names a file like any other). The parent directory must exist.
  static Result<SqliteConn> open(const std::string& path, int flags = kDefaultFlags);

  SqliteConn(SqliteConn&& other) noexcept;
  SqliteConn& operator=(SqliteConn&& other) noexcept;
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;
  ~SqliteConn();

  // Runs one or more statements without results.
  Result<void> exec(std::string_view sql);
  // Runs one statement without binds or results (BEGIN, COMMIT, ...) kept
  // prepared on this connection, so a hot text is compiled once.
  Result<void> exec_prepared(std::string_view sql);
  Result<SqliteStmt> prepare(std::string_view sql);
  // The same statement kept prepared on this connection for the next call
  // with the same text; the handle gives it back reset and unbound. A text
  // whose cached statement is still in use is prepared afresh.
  Result<SqliteStmt> prepare_cached(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  std::string last_error_message() const;
  int last_extended_code() const;
  Result<void> set_busy_timeout(int milliseconds);
  // Like set_busy_timeout, but the lock is tried again every
  // kBusyPollStep instead of SQLite's steps of up to 100 ms: a writer
  // waiting on another process's run of short transactions (a purge's
  // batches) finds the gap between two of them. The wait also ends at the
  // calling thread's call deadline, and when a pending fork ends it
  // (ForkEndsBusyWait).
  Result<void> set_busy_polling(int milliseconds);

  sqlite3* raw() const { return db_; }

 private:
  explicit SqliteConn(sqlite3* db);
  CoreError error() const;
  void finalize_cache();

  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };

  // Looks a text up without copying it into a key first: every statement
  // of a transaction goes through the cache.
  struct StatementTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using StatementCache = std::unordered_map<std::string, CachedStmt, StatementTextHash, std::equal_to<>>;

  sqlite3* db_ = nullptr;
  // Kept statements by text. Node-based, so a lent entry's flag stays put
  // when the map grows; behind a pointer so moving the connection is cheap.
  std::unique_ptr<StatementCache> cache_;
};

}  // namespace tarvon
