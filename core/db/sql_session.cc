#include "core/db/sql_session.h"

#include <string>

#include "core/db/fault_plan.h"

namespace tarvon {

Result<size_t> lent_bytes_index(std::span<const db::Bind> binds) {
  for (size_t i = 0; i < binds.size(); ++i) {
    if (binds[i].type() == db::BindType::Bytes) return i;
  }
  return fail(CoreError::storage("the statement has no bytes placeholder"));
}
namespace {

std::string savepoint_name(uint32_t depth) { return "tarvon_savepoint_" + std::to_string(depth); }

CoreError broken_state() {
  return CoreError::storage("broken transaction state: an earlier rollback failed on this connection");
}

}  // namespace

std::optional<CoreError> SqlSession::injected(std::string_view sql) {
  if (lost_) return lost_;
  if (!faults_) return std::nullopt;
  const std::optional<Fault> fault = faults_->take(sql);
  if (!fault) return std::nullopt;
  CoreError error = fault_error(*fault);
  if (*fault == Fault::ConnectionLost) {
    StoreCondition condition = error.store_condition();
    condition.connection_broke = true;
    error = std::move(error).with_store_condition(condition);
    lost_ = error;
    tx.broken = true;
  }
  return error;
}

Result<void> SqlSession::exec_script(std::string_view sql) {
  if (auto e = injected(sql)) return fail(std::move(*e));
  return run_script(sql);
}

Result<int64_t> SqlSession::exec(const SqlQuery& q) {
  if (auto e = injected(q.sql)) return fail(std::move(*e));
  return run_exec(q);
}

Result<void> SqlSession::query(const SqlQuery& q, const RowSink& on_row) {
  if (auto e = injected(q.sql)) return fail(std::move(*e));
  return run_query(q, on_row);
}

// Keeps the database code of a failed body before a rollback resets it. A
// storage error handed up from a rolled-back savepoint reads 0 by now; the
// savepoint's rollback already noted its code.
void SqlSession::note_failure_code(const CoreError& body_error) {
  if (body_error.kind() != CoreError::Kind::Storage) {
    tx.failure_code = 0;
    return;
  }
  const int code = last_driver_code();
  if (code != 0) tx.failure_code = code;
}

Result<void> SqlSession::require_transaction(std::string_view step) const {
  if (in_transaction()) return {};
  return fail(CoreError::storage(std::string(step) + " must run inside an open write transaction"));
}

Result<void> SqlSession::begin_write(WriteLock lock) {
  if (tx.broken) return fail(broken_state());
  if (tx.depth > 0 || in_transaction()) return fail(CoreError::storage("already in a transaction"));
  tx.failure_code = 0;
  tx.rollback_required = false;
  if (auto r = take_write_lock(lock); !r) return r;
  tx.depth = 1;
  return {};
}

Result<void> SqlSession::commit() {
  if (tx.rollback_required) {
    // A savepoint's work could not be undone: committing would keep half of it.
    CoreError refused = CoreError::storage("transaction rolled back: a savepoint inside it could not be rolled back");
    return fail(rollback(std::move(refused)));
  }
  auto committed = exec_script("COMMIT");
  if (committed) {
    tx.depth = 0;
    return {};
  }
  if (!in_transaction()) {
    tx.depth = 0;
    if (!last_answer_lost()) return committed;
    // The transaction ended with its connection; whether the server
    // committed it before, only a later read can tell.
    StoreCondition condition = committed.error().store_condition();
    condition.commit_unsettled = true;
    return fail(std::move(committed.error()).with_store_condition(condition));
  }
  // A COMMIT refused (e.g. busy) leaves the transaction open: end it here so
  // the connection goes back to the pool clean.
  if (auto rolled = exec_script("ROLLBACK"); !rolled) {
    // The failed commit says what became of the store; the rollback failed
    // for the same cause or because of it.
    tx.broken = true;
    return fail(CoreError::storage(committed.error().text() +
                                   "; the rollback after the failed commit also failed: " + rolled.error().text())
                    .with_store_condition(committed.error().store_condition()));
  }
  tx.depth = 0;
  return committed;
}

CoreError SqlSession::rollback(CoreError body_error) {
  note_failure_code(body_error);
  tx.rollback_required = false;
  if (!in_transaction()) {
    // The database already rolled the transaction back itself (SQLite after
    // an I/O error or a full disk).
    tx.depth = 0;
    return body_error;
  }
  if (auto rolled = exec_script("ROLLBACK"); !rolled) {
    tx.broken = true;
    return std::move(rolled.error());
  }
  tx.depth = 0;
  return body_error;
}

Result<void> SqlSession::begin_savepoint() {
  if (tx.broken) return fail(broken_state());
  if (tx.depth == 0 || !in_transaction()) return fail(CoreError::storage("not in a transaction"));
  if (auto r = exec_script("SAVEPOINT " + savepoint_name(tx.depth)); !r) return r;
  tx.depth += 1;
  return {};
}

Result<void> SqlSession::release_savepoint() {
  tx.depth -= 1;
  auto released = exec_script("RELEASE SAVEPOINT " + savepoint_name(tx.depth));
  if (!released) tx.rollback_required = true;
  return released;
}

CoreError SqlSession::rollback_savepoint(CoreError body_error) {
  note_failure_code(body_error);
  tx.depth -= 1;
  const std::string name = savepoint_name(tx.depth);
  // ROLLBACK TO keeps the savepoint open; the RELEASE pops it so that the
  // next savepoint at this depth starts afresh.
  auto rolled = exec_script("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
  if (!rolled) {
    tx.rollback_required = true;
    return std::move(rolled.error());
  }
  return body_error;
}

}  // namespace tarvon
