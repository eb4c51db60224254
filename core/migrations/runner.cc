/*
 * Applies migrations over a SqlSession for either dialect. run_migrations takes the lock, creates
 * the bookkeeping table and runs the shared loop, which calls read_versions for the recorded names
 * and apply for each pending migration. apply chooses between a savepoint and a write transaction
 * of its own, and run_body inserts the row and then sends each statement through
 * execute_migration_statement. Whether a failure was a collision on the row is carried in
 * ApplyFailure, since the loop may skip a migration only in that case. The schema functions
 * validate a name before building SQL from it.
 */
#include "core/migrations/runner.h"

#include <utility>

#include "core/base/text_forms.h"
#include "core/db/sql_session.h"
#include "core/migrations/bookkeeping.h"
#include "core/migrations/runner_common.h"
#include "core/migrations/statement.h"

namespace tarvon {
namespace {

std::string lock_call(std::string_view fn) {
  return "SELECT " + std::string(fn) + "(" + std::to_string(kMigrationLockKey) + ")";
}

// A row whose name cannot be read fails the whole read, so the loop does not mistake a recorded
// migration for a pending one.
Result<AppliedVersions> read_versions(SqlSession& session, std::string_view table) {
  const std::string sql = select_applied_versions(table, session.dialect());
  AppliedVersions versions;
  auto r = session.query(SqlQuery{sql}, [&versions](const db::RowView& row) -> Result<void> {
    auto version = row.text_at(0);
    if (!version) return fail(std::move(version.error()));
    versions.insert(std::move(*version));
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return versions;
}

// Runs the row and the statements; on failure notes whether it was the row's key.
std::expected<void, ApplyFailure> run_body(SqlSession& session, std::string_view table,
                                           const Migration& migration) {
  const SqlDialect dialect = session.dialect();
  auto insert = build_migration_record_insert(table, migration.name(), migration_clock_ms(), dialect);
  if (auto r = session.exec_script(insert); !r) {
    // Only a failure of this insert can set the flag; it comes first, so a collision is found
    // before any statement of the migration has run.
    return std::unexpected(ApplyFailure{r.error(), r.error().is_unique_violation()});
  }
  for (const auto& statement : migration.up(dialect)) {
    if (auto r = execute_migration_statement(session, statement.sql, statement.kind); !r) {
      // A unique violation raised by a migration's own statement is a real failure, so the flag is
      // false and the loop stops on it.
      return std::unexpected(ApplyFailure{r.error(), false});
    }
  }
  return {};
}

std::expected<void, ApplyFailure> apply(SqlSession& session, std::string_view table, const Migration& migration) {
  // Nested in a caller's transaction, a savepoint keeps the caller's work.
  const bool nested = session.in_transaction();
  std::expected<void, ApplyFailure> body;
  // begin_write is used only outside a transaction; within one, the savepoint leaves the outer
  // commit or rollback to the caller.
  auto begin = nested ? session.exec_script("SAVEPOINT tarvon_migration") : session.begin_write();
  if (!begin) return std::unexpected(ApplyFailure{begin.error(), false});
  body = run_body(session, table, migration);
  if (nested) {
    // Rolling back to a savepoint does not remove it, so the failure path releases it as well.
    // Both paths thus leave the caller's transaction without this savepoint.
    const char* end = body ? "RELEASE SAVEPOINT tarvon_migration"
                           : "ROLLBACK TO SAVEPOINT tarvon_migration; RELEASE SAVEPOINT tarvon_migration";
    // If ending the savepoint fails, that error replaces the body's and clears the flag, so the
    // loop does not go on to read versions again.
    if (auto r = session.exec_script(end); !r) return std::unexpected(ApplyFailure{r.error(), false});
    return body;
  }
  if (!body) {
    // The flag is copied out before the error is moved into rollback, which returns the error to
    // report.
    const bool unique = body.error().unique_violation;
    CoreError reported = session.rollback(std::move(body.error().error));
    // A collision counts as one only if the session is not marked broken after the rollback,
    // because the loop's answer to it is another query on this session.
    return std::unexpected(ApplyFailure{std::move(reported), unique && !session.tx.broken});
  }
  if (auto r = session.commit(); !r) return std::unexpected(ApplyFailure{r.error(), false});
  return {};
}

}  // namespace

Result<MigrationLock> MigrationLock::acquire(SqlSession& session) {
  // With a null session the destructor does nothing, so callers can take the lock without asking
  // for the dialect.
  if (session.dialect() != SqlDialect::Postgres) return MigrationLock(nullptr);
  if (auto r = session.exec_script(lock_call("pg_advisory_lock")); !r) return fail(r.error());
  return MigrationLock(&session);
}

// The moved-from lock is left null, so the unlock runs once. PostgreSQL counts session locks, and
// an extra unlock would release a level held further out.
MigrationLock::MigrationLock(MigrationLock&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}

MigrationLock::~MigrationLock() {
  // A failed unlock (a broken connection) releases the lock with the session.
  if (session_ != nullptr) (void)session_->exec_script(lock_call("pg_advisory_unlock"));
}

Result<void> execute_migration_statement(SqlSession& session, std::string_view sql, StatementKind kind) {
  auto r = session.exec_script(sql);
  // Success and every PostgreSQL result leave here; only SQLite failures reach the text checks.
  if (r || session.dialect() != SqlDialect::Sqlite) return r;
  const std::string& message = r.error().text();
  // SQLite has no IF NOT EXISTS for ADD COLUMN. Adding a column that is there fails with
  // "duplicate column name: ...", which contains this text, so the statement counts as done and
  // the migration goes on. The same error under another kind is still returned.
  if (kind == StatementKind::AddColumn && message.find("duplicate column") != std::string::npos) return {};
  if (kind == StatementKind::DropColumn && message.find("no such column") != std::string::npos) return {};
  return r;
}

Result<void> run_migration_tx(SqlSession& session, std::string_view table, const Migration& migration) {
  // An error from this check is returned before any statement runs.
  if (auto open = session.require_transaction("run_migration_tx"); !open) return fail(std::move(open.error()));
  auto r = apply(session, table, migration);
  // There is no second read of the versions here: a row collision reaches the caller as an error.
  if (!r) return fail(std::move(r.error().error));
  return {};
}

Result<std::vector<std::string>> run_migrations(SqlSession& session, std::string_view table,
                                                std::span<const Migration> migrations) {
  // Taken before the table is created, since concurrent CREATE TABLE IF NOT EXISTS calls can
  // collide; held until the loop has returned.
  auto lock = MigrationLock::acquire(session);
  if (!lock) return fail(lock.error());
  const std::string create = build_migrations_table(table, session.dialect());
  // Plain excuses no failure, so any error in creating the table ends the run.
  if (auto r = execute_migration_statement(session, create, StatementKind::Plain); !r) return fail(r.error());
  return apply_pending_migrations(
      migrations, [&] { return read_versions(session, table); },
      [&](const Migration& migration) { return apply(session, table, migration); });
}

Result<void> validate_pg_schema_name(std::string_view schema) {
  if (schema.empty()) return fail(CoreError::config("Schema name cannot be empty"));
  // PostgreSQL keeps the first 63 bytes of an identifier, so a longer name
  // would open the schema of its first 63 bytes.
  if (schema.size() > 63) {
    return fail(CoreError::config("Schema name is " + std::to_string(schema.size()) +
                                  " bytes, PostgreSQL keeps at most 63: '" + std::string(schema.substr(0, 63)) +
                                  "...'"));
  }
  // Explicit ASCII ranges keep the result independent of the locale: "jobs_2" passes, "jobs-2"
  // fails at the hyphen.
  for (char c : schema) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return fail(CoreError::config("Invalid schema name " + shown_text(schema) +
                                    ": only alphanumeric characters and underscores are allowed"));
    }
  }
  return {};
}

Result<void> create_pg_schema(SqlSession& session, std::string_view schema) {
  // Validation comes first, so a bad name fails without waiting for the lock.
  if (auto v = validate_pg_schema_name(schema); !v) return v;
  auto lock = MigrationLock::acquire(session);
  if (!lock) return fail(lock.error());
  if (auto r = session.exec_script("CREATE SCHEMA IF NOT EXISTS " + quote_pg_identifier(schema)); !r) {
    return fail(r.error());
  }
  return {};
}

// Takes no lock, as it changes only this session's setting.
Result<void> set_pg_search_path(SqlSession& session, std::string_view schema) {
  if (auto v = validate_pg_schema_name(schema); !v) return v;
  if (auto r = session.exec_script("SET search_path TO " + quote_pg_identifier(schema)); !r) return fail(r.error());
  return {};
}

}  // namespace tarvon
