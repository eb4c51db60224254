/*
 * Builds the coordination statements in two ways. Reads of locks, settings and breakers are
 * assembled as Select descriptions, which a caller renders for its dialect. The PostgreSQL-only
 * transactions instead pair a fixed text from the header with its values and come back already
 * Rendered. The store clock sits between the two: an expression rendered once for each dialect and
 * then shared.
 */
#include "core/sql/catalog_coord.h"
#include "core/sql/insert_rows.h"

#include "core/sql/catalog_jobs_build.h"

namespace tarvon::sql {

namespace {

namespace dl = col::distributed_locks;
namespace ds = col::dashboard_settings;
namespace cb = col::circuit_breakers;

// Binds go by position: the nth entry fills $n, so a caller's list must follow the numbering in
// its text.
Rendered raw(std::string_view sql, std::vector<Bind> binds) {
  Rendered r;
  r.sql = std::string(sql);
  r.binds = std::move(binds);
  return r;
}

}  // namespace

std::vector<Expr> distributed_locks_select_columns() { return record_select_list(distributed_locks_columns); }

Select distributed_locks_by_name_select(std::string lock_name) {
  return select_from(Table::distributed_locks, distributed_locks_select_columns(),
                     eq(dl::lock_name, Bind::text(std::move(lock_name))), 1);
}

const Rendered& store_clock_select(Dialect dialect) {
  static const auto text = [](Dialect d) {
    Rendered r = render_fragment(store_now_ms(), d);
    // The rendered fragment is a bare expression, so it needs the keyword in front to run as a
    // statement.
    r.sql.insert(0, "SELECT ");
    return r;
  };
  // Function-local statics are initialised once, even under concurrent first calls, so the
  // returned reference stays valid for later callers.
  static const Rendered sqlite = text(Dialect::Sqlite);
  static const Rendered postgres = text(Dialect::Postgres);
  return dialect == Dialect::Sqlite ? sqlite : postgres;
}

std::vector<Expr> dashboard_settings_select_columns() { return record_select_list(dashboard_settings_columns); }

Select dashboard_settings_all_select() {
  return select_from(Table::dashboard_settings, dashboard_settings_select_columns());
}

Select dashboard_settings_by_key_select(std::string key) {
  return select_from(Table::dashboard_settings, dashboard_settings_select_columns(),
                     eq(ds::key, Bind::text(std::move(key))), 1);
}

std::vector<Expr> circuit_breakers_select_columns() { return record_select_list(circuit_breakers_columns); }

Select circuit_breakers_all_select() { return select_from(Table::circuit_breakers, circuit_breakers_select_columns()); }

Select circuit_breakers_by_task_select(std::string task_name) {
  return select_from(Table::circuit_breakers, circuit_breakers_select_columns(),
                     eq(cb::task_name, Bind::text(std::move(task_name))), 1);
}

Rendered pg_rate_limits_ensure_bucket(std::string key, double capacity, double refill_rate, int64_t now_ms) {
  // Four values serve five columns, because the text uses $2 twice.
  return raw(kPgRateLimitsEnsureBucket, {Bind::text(std::move(key)), Bind::float64(capacity),
                                         Bind::float64(refill_rate), Bind::int64(now_ms)});
}

Rendered pg_rate_limits_lock_bucket(std::string key) {
  return raw(kPgRateLimitsLockBucket, {Bind::text(std::move(key))});
}

// FOR UPDATE locks only a row that exists; for an unknown name it returns nothing and holds
// nothing.
Rendered pg_distributed_locks_lock_row(std::string lock_name) {
  return raw(kPgDistributedLocksLockRow, {Bind::text(std::move(lock_name))});
}

Rendered pg_advisory_xact_lock(int64_t key) { return raw(kPgAdvisoryXactLock, {Bind::int64(key)}); }

Rendered pg_distributed_locks_acquire_upsert(std::string lock_name, std::string owner_id, int64_t now_ms,
                                             int64_t expires_at_ms) {
  // now_ms is both the new acquired_at and the takeover limit: a row expiring at 1000 can be taken
  // at 1000, not at 999.
  return raw(kPgDistributedLocksAcquireUpsert, {Bind::text(std::move(lock_name)), Bind::text(std::move(owner_id)),
                                                Bind::int64(now_ms), Bind::int64(expires_at_ms)});
}

}  // namespace tarvon::sql
