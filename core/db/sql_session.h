// SqlSession: the one seam between the SQL stores and their drivers.
//
// A session is one database connection as the store code sees it: it runs a
// statement already written in its dialect with its binds (exec: the rows
// changed; query: every row to a sink, in the order the database returns
// them), runs fixed text (exec_script), and frames transactions. SQLite
// (core/db/sqlite) and PostgreSQL (core/db/postgres) implement it; the shared
// store operations (core/storage) and the migration runner (core/migrations)
// are written once against it and never see a driver header.
//
// Transactions. begin_write opens the outer transaction the way the dialect
// takes a writer: SQLite "BEGIN IMMEDIATE" (the write lock up front; under
// write-ahead logging a deferred transaction that reads and then writes fails
// at once with "database is locked" when another writer committed between
// its read and its write, and no busy timeout helps it) or "BEGIN EXCLUSIVE"
// for WriteLock::Exclusive; PostgreSQL "BEGIN", its statements taking row
// locks themselves. WriteLock::Claim is an immediate writer whose reads
// walk a claim index: PostgreSQL plans them without sorts too, set in the
// begin's own statement. with_transaction strings begin, body, COMMIT or ROLLBACK
// together; nested_transaction does the same with a savepoint inside an open
// transaction.
//
// A body's error comes back unchanged (callers act on its kind) as long as
// the rollback works. A failed rollback marks the session broken: the pool
// closes it instead of reusing it, and the rollback's error is returned. A
// savepoint that could not be rolled back forbids the outer COMMIT. A COMMIT
// the database refuses leaves nothing half-written: the session rolls back.
// A COMMIT whose answer never came fails marked commit_unsettled
// (StoreCondition): the transaction may stand or not.
//
// Faults: a session may carry a FaultPlan (fault_plan.h) through which tests
// make a statement, a COMMIT or the connection fail the way the driver
// would.
//
// Not thread-safe: one thread uses a session at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/core_error.h"
#include "core/db/bind.h"
#include "core/db/dialect.h"
#include "core/db/row_view.h"

namespace tarvon {

class FaultPlan;
enum class Fault : uint8_t;

// One statement written in the session's dialect, with its binds in
// placeholder order. `cacheable`: the session may keep the text prepared.
// `lent_bytes`: a large value the caller lends for the call, bound in place
// of the first Bytes bind (which the statement carries empty), so that the
// driver binds it where it lies instead of a copy of it.
struct SqlQuery {
  std::string_view sql;
  std::span<const db::Bind> binds = {};
  bool cacheable = false;
  std::optional<std::string_view> lent_bytes = std::nullopt;
};

// Where `lent_bytes` goes: the index of the first Bytes bind, or a storage
// error when the statement has none.
Result<size_t> lent_bytes_index(std::span<const db::Bind> binds);

using RowSink = std::function<Result<void>(const db::RowView&)>;

enum class WriteLock : uint8_t { Immediate, Exclusive, Claim };

struct TxState {
  // 0 outside a transaction, 1 in the outer one, n + 1 inside n savepoints.
  uint32_t depth = 0;
  // A rollback failed: the session refuses every further begin.
  bool broken = false;
  // Rolling back to a savepoint failed: the outer transaction must not commit.
  bool rollback_required = false;
  // The driver's code of the statement a failed body ended on, kept before
  // the rollback resets it (0 when the body failed without a database
  // error). Lets an operation tell a unique-key violation apart.
  int failure_code = 0;
};

class SqlSession {
 public:
  SqlSession() = default;
  SqlSession(SqlSession&&) = default;
  SqlSession& operator=(SqlSession&&) = default;
  virtual ~SqlSession() = default;

  virtual db::Dialect dialect() const = 0;
  // One or more statements of fixed text, without binds or rows.
  Result<void> exec_script(std::string_view sql);
  // One statement that returns no rows; the number of rows it changed.
  Result<int64_t> exec(const SqlQuery& q);
  // One statement whose rows go to `on_row`; the first failure stops it.
  Result<void> query(const SqlQuery& q, const RowSink& on_row);
  // Whether the database holds a transaction open on this connection.
  virtual bool in_transaction() const = 0;
  // The driver's code of the last failed call (SQLite's extended result
  // code; 0 where the driver keeps none).
  virtual int last_driver_code() const { return 0; }
  // The last failed call's statement was sent and no answer told what
  // became of it (PostgreSQL: its wait ran out or the connection broke; an
  // embedded SQLite always answers).
  virtual bool last_answer_lost() const { return false; }

  // The precondition of every `_tx` step (a body that runs on a session
  // inside the write transaction its frame opened): outside one, each of its
  // statements would commit on its own and the step would no longer be all
  // or nothing. CoreError::Storage naming the step when no transaction is
  // open.
  Result<void> require_transaction(std::string_view step) const;

  Result<void> begin_write(WriteLock lock = WriteLock::Immediate);
  Result<void> commit();
  // Rolls back after a failed body; gives the error to report.
  CoreError rollback(CoreError body_error);
  Result<void> begin_savepoint();
  Result<void> release_savepoint();
  CoreError rollback_savepoint(CoreError body_error);

  // False when the pool must not hand the session out again.
  bool reusable() const { return !tx.broken && tx.depth == 0 && !in_transaction(); }

  // Faults armed by a test, or null.
  void set_faults(std::shared_ptr<FaultPlan> faults) { faults_ = std::move(faults); }

  TxState tx;

 protected:
  // The driver's side of the three calls above.
  virtual Result<void> run_script(std::string_view sql) = 0;
  virtual Result<int64_t> run_exec(const SqlQuery& q) = 0;
  virtual Result<void> run_query(const SqlQuery& q, const RowSink& on_row) = 0;
  // The text that opens a write transaction in this dialect.
  virtual std::string_view begin_sql(WriteLock lock) const = 0;
  // Runs begin_sql(lock); a driver whose begin can meet another writer's
  // lock waits it out here.
  virtual Result<void> take_write_lock(WriteLock lock) { return exec_script(begin_sql(lock)); }
  // The error the driver gives for `fault` (fault_plan.h).
  virtual CoreError fault_error(Fault fault) const = 0;

 private:
  // The failure a test armed for the statement `sql`, if any. A lost
  // connection stays lost: every later statement fails the same way.
  std::optional<CoreError> injected(std::string_view sql);
  void note_failure_code(const CoreError& body_error);

  std::shared_ptr<FaultPlan> faults_;
  std::optional<CoreError> lost_;
};

// Runs `body(session)`, which returns a Result, inside a write transaction.
// Fails without running anything when the session is broken or already
// inside a transaction.
template <typename S, typename Body>
  requires std::is_base_of_v<SqlSession, S>
std::invoke_result_t<Body&, S&> with_transaction(S& s, WriteLock lock, Body&& body) {
  if (auto begun = s.begin_write(lock); !begun) return fail(std::move(begun.error()));
  auto out = body(s);
  if (!out) return fail(s.rollback(std::move(out.error())));
  if (auto committed = s.commit(); !committed) return fail(std::move(committed.error()));
  return out;
}

template <typename S, typename Body>
  requires std::is_base_of_v<SqlSession, S>
std::invoke_result_t<Body&, S&> immediate_transaction(S& s, Body&& body) {
  return with_transaction(s, WriteLock::Immediate, std::forward<Body>(body));
}

// A savepoint inside the open transaction: released when `body` succeeds,
// rolled back to when it fails (the error goes to the enclosing body).
template <typename S, typename Body>
  requires std::is_base_of_v<SqlSession, S>
std::invoke_result_t<Body&, S&> nested_transaction(S& s, Body&& body) {
  if (auto begun = s.begin_savepoint(); !begun) return fail(std::move(begun.error()));
  auto out = body(s);
  if (!out) return fail(s.rollback_savepoint(std::move(out.error())));
  if (auto released = s.release_savepoint(); !released) return fail(std::move(released.error()));
  return out;
}

}  // namespace tarvon
