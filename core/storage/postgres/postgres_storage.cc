#include "core/storage/postgres/postgres_storage.h"

#include <string>
#include <utility>
#include <vector>

#include "core/migrations/runner.h"
#include "core/sql/catalog_coord.h"
#include "core/storage/postgres/pg_wake_ticker.h"
#include "core/storage/storage.h"

namespace tarvon {

Result<PostgresStorage> PostgresStorage::open(std::string db_url, uint32_t pool_size, std::string schema,
                                              bool auto_migrate,
                                              std::optional<std::chrono::milliseconds> call_timeout) {
  PgPoolOptions options;
  options.call_timeout = call_timeout;
  options.url = std::move(db_url);
  options.schema = std::move(schema);
  options.max_size = pool_size;
  return open_with(std::move(options), auto_migrate);
}

Result<PostgresStorage> PostgresStorage::open_with(PgPoolOptions options, bool auto_migrate) {
  if (auto valid = validate_pg_schema_name(options.schema); !valid) return fail(std::move(valid.error()));
  auto pool = PgPool::open(std::move(options));
  if (!pool) return fail(std::move(pool.error()));
  PostgresStorage store(std::move(*pool));
  if (auto_migrate) {
    if (auto report = store.migrate(); !report) return fail(std::move(report.error()));
  }
  return store;
}

Result<void> PostgresStorage::run_on_session(const SessionBody& body) const {
  auto lease = pool_->get(statement_bound_);
  if (!lease) return fail(std::move(lease.error()));
  return body(**lease);
}

// PostgreSQL's writers take row locks statement by statement; the
// transactions SQLite runs under its exclusive lock (named locks, which read
// and then write a row that may not exist yet, so no row lock covers them)
// queue on one transaction advisory lock instead, released with the
// transaction.
Result<void> PostgresStorage::run_in_transaction(WriteLock lock, const SessionBody& body) const {
  return run_on_session([&](SqlSession& s) -> Result<void> {
    return with_transaction(s, lock, [&](SqlSession& tx) -> Result<void> {
      if (lock == WriteLock::Exclusive) {
        const sql::Rendered lock_key = sql::pg_advisory_xact_lock(kExclusiveLockKey);
        auto taken = tx.query(SqlQuery{lock_key.sql, lock_key.binds},
                              [](const db::RowView&) -> Result<void> { return {}; });
        if (!taken) return taken;
      }
      return body(tx);
    });
  });
}

Result<MigrationReport> PostgresStorage::migrate() const {
  // The same store, its sessions given the migration's bound.
  PostgresStorage migrating = *this;
  migrating.statement_bound_ = kPgMigrationCallTimeout;
  return migrating.SqlStore::migrate();
}

StoreCapabilities PostgresStorage::capabilities() const {
  StoreCapabilities caps;
  caps.schema = true;
  caps.batch_claims = true;
  return caps;
}

std::unique_ptr<ChangeWatch> PostgresStorage::watch_changes(std::function<void()> on_change) const {
  return PgWakeTicker::start(std::move(on_change), kPgWakeTick,
                             PgWakeListen{pool_->options().url, pool_->options().schema});
}

Result<void> PostgresStorage::prepare_schema(SqlSession& session) const { return create_pg_schema(session, schema()); }

Storage postgres_front(const PostgresStorage& store) {
  return Storage(std::make_shared<const PostgresStorage>(store));
}

}  // namespace tarvon
