// The transaction frame of the SQLite store.
//
// Every SQLite operation that writes more than one row, or reads and then
// writes, runs its body through with_transaction on one pooled connection:
// the begin statement ("BEGIN IMMEDIATE" for all bodies, "BEGIN EXCLUSIVE" for
// the lock acquisition), the body, then "COMMIT", or "ROLLBACK" when the body
// failed. Beginning with the write lock matters under write-ahead logging: a
// deferred transaction that reads and then writes fails at once with
// "database is locked" when another writer committed in between, and the busy
// timeout cannot help it; an immediate one waits for the lock up front.
//
// A body's error comes back unchanged (its kind is what callers act on), as
// long as the rollback worked. A failed rollback marks the connection broken:
// the pool then closes it instead of reusing it, and the rollback's error is
// returned. nested_transaction opens a savepoint inside an open transaction.
//
// PooledConn carries the bookkeeping on the connection itself. Not
// thread-safe: one thread uses a PooledConn at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/core_error.h"
#include "core/storage/sqlite/sqlite_conn.h"

namespace tarvon {

struct TxState {
  // 0 outside a transaction, 1 in the outer one, n + 1 inside n savepoints.
  uint32_t depth = 0;
  // A rollback failed: the connection refuses every further begin.
  bool broken = false;
  // Rolling back to a savepoint failed: the outer transaction must not commit.
  bool rollback_required = false;
  // SQLite's extended result code of the statement a failed body ended on,
  // kept before the rollback resets it (0 when the body failed without a
  // database error). Lets an operation tell a unique-key violation apart.
  int failure_code = 0;
};

// One connection and its transaction bookkeeping.
struct PooledConn {
  explicit PooledConn(SqliteConn c) : conn(std::move(c)) {}
  SqliteConn conn;
  TxState tx;
  // False when the pool must not hand the connection out again.
  bool reusable() const { return !tx.broken && tx.depth == 0 && !conn.in_transaction(); }
};

inline constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
inline constexpr std::string_view kBeginExclusive = "BEGIN EXCLUSIVE";

// The steps of the frame; with_transaction strings them together.
Result<void> begin_transaction(PooledConn& c, std::string_view begin_sql);
Result<void> commit_transaction(PooledConn& c);
// Rolls back after a failed body; gives the error to report.
CoreError rollback_transaction(PooledConn& c, CoreError body_error);
Result<void> begin_savepoint(PooledConn& c);
Result<void> release_savepoint(PooledConn& c);
CoreError rollback_savepoint(PooledConn& c, CoreError body_error);

// Runs `body(PooledConn&)`, which returns a Result, inside `begin_sql` ...
// COMMIT. Fails without running anything when the connection is broken or
// already inside a transaction.
template <typename Body>
std::invoke_result_t<Body&, PooledConn&> with_transaction(PooledConn& c, std::string_view begin_sql, Body&& body) {
  if (auto begun = begin_transaction(c, begin_sql); !begun) return fail(std::move(begun.error()));
  auto out = body(c);
  if (!out) return fail(rollback_transaction(c, std::move(out.error())));
  if (auto committed = commit_transaction(c); !committed) return fail(std::move(committed.error()));
  return out;
}

template <typename Body>
std::invoke_result_t<Body&, PooledConn&> immediate_transaction(PooledConn& c, Body&& body) {
  return with_transaction(c, kBeginImmediate, std::forward<Body>(body));
}

// A savepoint inside the open transaction: released when `body` succeeds,
// rolled back to when it fails (the error is returned to the enclosing body).
template <typename Body>
std::invoke_result_t<Body&, PooledConn&> nested_transaction(PooledConn& c, Body&& body) {
  if (auto begun = begin_savepoint(c); !begun) return fail(std::move(begun.error()));
  auto out = body(c);
  if (!out) return fail(rollback_savepoint(c, std::move(out.error())));
  if (auto released = release_savepoint(c); !released) return fail(std::move(released.error()));
  return out;
}

}  // namespace tarvon
