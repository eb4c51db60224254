#include "core/storage/sqlite/sqlite_tx.h"

#include <string>

namespace tarvon {
namespace {

std::string savepoint_name(uint32_t depth) { return "tarvon_savepoint_" + std::to_string(depth); }

CoreError broken_state() {
  return CoreError::storage("broken transaction state: an earlier rollback failed on this connection");
}

// Keeps the database code of a failed body before a rollback resets it. A
// storage error handed up from a rolled-back savepoint reads SQLITE_OK by
// now; the savepoint's rollback already noted its code.
void note_failure_code(PooledConn& c, const CoreError& body_error) {
  if (body_error.kind() != CoreError::Kind::Storage) {
    c.tx.failure_code = 0;
    return;
  }
  const int code = c.conn.last_extended_code();
  if (code != SQLITE_OK) c.tx.failure_code = code;
}

}  // namespace

Result<void> begin_transaction(PooledConn& c, std::string_view begin_sql) {
  if (c.tx.broken) return fail(broken_state());
  if (c.tx.depth > 0 || c.conn.in_transaction()) return fail(CoreError::storage("already in a transaction"));
  c.tx.failure_code = 0;
  c.tx.rollback_required = false;
  // Taking the write lock is where a busy database shows; nothing has run
  // yet, so the begin is simply tried again.
  BusyWait busy;
  auto begun = c.conn.exec(begin_sql);
  while (!begun && busy.again(begun.error().driver_code())) begun = c.conn.exec(begin_sql);
  if (!begun) return begun;
  c.tx.depth = 1;
  return {};
}

Result<void> commit_transaction(PooledConn& c) {
  if (c.tx.rollback_required) {
    // A savepoint's work could not be undone: committing would keep half of it.
    CoreError refused = CoreError::storage("transaction rolled back: a savepoint inside it could not be rolled back");
    return fail(rollback_transaction(c, std::move(refused)));
  }
  auto committed = c.conn.exec("COMMIT");
  if (committed) {
    c.tx.depth = 0;
    return {};
  }
  if (!c.conn.in_transaction()) {
    c.tx.depth = 0;
    return committed;
  }
  // A COMMIT refused (e.g. busy) leaves the transaction open: end it here so
  // the connection goes back to the pool clean.
  if (auto rolled = c.conn.exec("ROLLBACK"); !rolled) {
    c.tx.broken = true;
    return fail(CoreError::storage(committed.error().text() +
                                   "; the rollback after the failed commit also failed: " + rolled.error().text()));
  }
  c.tx.depth = 0;
  return committed;
}

CoreError rollback_transaction(PooledConn& c, CoreError body_error) {
  note_failure_code(c, body_error);
  c.tx.rollback_required = false;
  if (!c.conn.in_transaction()) {
    // SQLite already rolled the transaction back itself (I/O error, full disk).
    c.tx.depth = 0;
    return body_error;
  }
  if (auto rolled = c.conn.exec("ROLLBACK"); !rolled) {
    c.tx.broken = true;
    return std::move(rolled.error());
  }
  c.tx.depth = 0;
  return body_error;
}

Result<void> begin_savepoint(PooledConn& c) {
  if (c.tx.broken) return fail(broken_state());
  if (c.tx.depth == 0 || !c.conn.in_transaction()) return fail(CoreError::storage("not in a transaction"));
  if (auto r = c.conn.exec("SAVEPOINT " + savepoint_name(c.tx.depth)); !r) return r;
  c.tx.depth += 1;
  return {};
}

Result<void> release_savepoint(PooledConn& c) {
  c.tx.depth -= 1;
  auto released = c.conn.exec("RELEASE SAVEPOINT " + savepoint_name(c.tx.depth));
  if (!released) c.tx.rollback_required = true;
  return released;
}

CoreError rollback_savepoint(PooledConn& c, CoreError body_error) {
  note_failure_code(c, body_error);
  c.tx.depth -= 1;
  const std::string name = savepoint_name(c.tx.depth);
  // ROLLBACK TO keeps the savepoint open; the RELEASE pops it so that the
  // next savepoint at this depth starts afresh.
  auto rolled = c.conn.exec("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
  if (!rolled) {
    c.tx.rollback_required = true;
    return std::move(rolled.error());
  }
  return body_error;
}

}  // namespace tarvon
