// Named locks and the worker registry on SQLite.
#include <string>

#include "core/storage/sql/catalog_claims.h"
#include "core/storage/sql/catalog_coord.h"
#include "core/storage/sql/catalog_records.h"
#include "core/storage/sql/delete_statements.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sql/update_statements.h"
#include "core/storage/sqlite/sqlite_coord.h"
#include "core/storage/sqlite/sqlite_coord_run.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

// These two words are the stored status values; worker_heartbeat compares the column with
// kDraining, so writer and reader must share the constant.
constexpr std::string_view kDraining = "draining";
constexpr std::string_view kActive = "active";

// Keeps NULL apart from zero: a worker registered without a pid reads back as nullopt, not as pid
// 0.
std::optional<int32_t> opt_int32(const SqliteStmt& s, int col) {
  if (s.is_null(col)) return std::nullopt;
  return static_cast<int32_t>(s.column_int64(col));
}

// The 16 columns in table order.
WorkerRecord read_worker(const SqliteStmt& s) {
  // Fields are read by position, so a column added or moved in the select shifts the values here
  // without a compile error.
  WorkerRecord w;
  w.worker_id = s.column_text(0);
  w.last_heartbeat = s.column_int64(1);
  w.queues = s.column_text(2);
  w.status = s.column_text(3);
  w.tags = s.column_opt_text(4);
  w.resources = s.column_opt_text(5);
  w.resource_health = s.column_opt_text(6);
  w.threads = static_cast<int32_t>(s.column_int64(7));
  w.started_at = s.column_opt_int64(8);
  w.hostname = s.column_opt_text(9);
  w.pid = opt_int32(s, 10);
  w.pool_type = s.column_opt_text(11);
  w.sdk = s.column_opt_text(12);
  w.sdk_version = s.column_opt_text(13);
  w.registry_fingerprint = s.column_opt_text(14);
  w.ns = s.column_opt_text(15);
  return w;
}

// Collects the first column of every row. No rows gives an empty list, while an error partway
// through drops the ids read so far.
Result<std::vector<std::string>> read_ids(PooledConn& c, const sql::Statement& select) {
  auto stmt = prepare_statement(c.conn, select);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

// Runs a write and tells whether it changed a row.
Result<bool> changed_any(PooledConn& c, const sql::Statement& statement) {
  auto r = sqlstore::exec(c, statement);
  if (!r) return fail(std::move(r.error()));
  return *r > 0;
}

// Drops the row count, so a write that matches no row still succeeds. Use changed_any where the
// caller must know.
Result<void> run_write(PooledConn& c, const sql::Statement& statement) {
  auto r = sqlstore::exec(c, statement);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

namespace sqlite_coord {

// Builds the whole row from the registration and carries nothing over from an earlier one. The
// status starts as active, and the heartbeat and start time are both set to now.
Result<void> register_worker_at(PooledConn& c, const WorkerRegistration& r, int64_t now) {
  sql::WorkersInsertRow row;
  row.worker_id = r.worker_id;
  row.last_heartbeat = now;
  row.queues = r.queues;
  row.status = std::string(kActive);
  row.tags = r.tags;
  row.resources = r.resources;
  row.resource_health = r.resource_health;
  row.threads = r.threads;
  row.started_at = now;
  row.hostname = r.hostname;
  row.pid = r.pid;
  row.pool_type = r.pool_type;
  row.sdk = r.sdk;
  row.sdk_version = r.sdk_version;
  row.registry_fingerprint = r.registry_fingerprint;
  row.ns = r.ns;
  return run_write(c, sql::workers_replace(row));
}

Result<std::vector<std::string>> reap_dead_workers_at(PooledConn& c, int64_t now) {
  // A worker counts as stale by a heartbeat measured against this cutoff. If the limit were 30000
  // ms, a now of 100000 would give 70000. The subtraction saturates, so an extreme now cannot wrap
  // round to a cutoff in the future.
  const int64_t cutoff = sat_sub(now, kWorkerDeadAfterMs);
  auto ids = read_ids(c, sql::workers_stale_ids_select(cutoff));
  if (!ids) return fail(std::move(ids.error()));
  // With nobody stale the call ends after one read and never asks for a write.
  if (ids->empty()) return ids;
  // The delete tests the heartbeat again, sparing a worker that came back
  // between the two statements.
  if (auto r = run_write(c, sql::workers_dead_delete(*ids, cutoff)); !r) return fail(std::move(r.error()));
  return ids;
}

// One update does the check and the change, so no transaction is opened around it; false means no
// row changed. The new expiry counts from now, not from the old expiry: at 5000 with a ttl of 3000
// it is 8000.
Result<bool> extend_lock_at(PooledConn& c, std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                            int64_t now) {
  return changed_any(c, sql::distributed_locks_extend_update(std::string(lock_name), std::string(owner_id),
                                                             sat_add(now, ttl_ms)));
}

}  // namespace sqlite_coord

// ---- Named locks.

Result<bool> SqliteStorage::acquire_lock_tx(PooledConn& c, std::string_view lock_name, int64_t now,
                                            std::string_view owner_id, int64_t ttl_ms) {
  {
    // The check and the replace below must share one write transaction, or two callers could both
    // find the lock free. The inner scope ends the read statement before the same table is
    // written.
    auto stmt = prepare_statement(c.conn, sql::distributed_locks_by_name_select(std::string(lock_name)));
    if (!stmt) return fail(std::move(stmt.error()));
    // Column 3 is the expiry. At a now of 5000, a row expiring at 5001 still refuses the caller,
    // while one expiring at 5000 can be taken over.
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    // A live lock refuses everyone, its owner included.
    if (*row && stmt->column_int64(3) > now) return false;
  }
  // The replace serves both a missing row and an expired one. The addition saturates, so a huge
  // ttl gives the latest possible expiry instead of wrapping into the past.
  sql::DistributedLocksInsertRow row{std::string(lock_name), std::string(owner_id), now, sat_add(now, ttl_ms)};
  if (auto r = run_write(c, sql::distributed_locks_replace(row)); !r) return fail(std::move(r.error()));
  return true;
}

Result<bool> SqliteStorage::acquire_lock(std::string_view lock_name, std::string_view owner_id,
                                         int64_t ttl_ms) const {
  // The clock is read before waiting for a connection and the write lock, so the wait uses up ttl:
  // after 200 ms of waiting, a ttl of 1000 leaves about 800.
  const int64_t now = now_unix_ms();
  return with_connection([&](PooledConn& c) {
    // The write lock is asked for before the read, so no other writer can come between the check
    // and the replace.
    return with_transaction(c, WriteLock::Exclusive,
                            [&](PooledConn& tx) { return acquire_lock_tx(tx, lock_name, now, owner_id, ttl_ms); });
  });
}

Result<bool> SqliteStorage::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  const int64_t now = now_unix_ms();
  return with_connection(
      [&](PooledConn& c) { return sqlite_coord::extend_lock_at(c, lock_name, owner_id, ttl_ms, now); });
}

// The owner goes into the delete itself, so checking and releasing are one step. False means that
// no row was deleted.
Result<bool> SqliteStorage::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  return with_connection([&](PooledConn& c) {
    return changed_any(c, sql::distributed_locks_release_delete(std::string(lock_name), std::string(owner_id)));
  });
}

// Returns the row as stored, without looking at the clock. An expired lock can still show up here
// until it is replaced or reaped, so callers must compare the expiry themselves.
Result<std::optional<LockInfo>> SqliteStorage::get_lock_info(std::string_view lock_name) const {
  return with_connection([&](PooledConn& c) -> Result<std::optional<LockInfo>> {
    auto stmt = prepare_statement(c.conn, sql::distributed_locks_by_name_select(std::string(lock_name)));
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<LockInfo>();
    return std::optional<LockInfo>(
        LockInfo{stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2), stmt->column_int64(3)});
  });
}

// The caller supplies the time, unlike in the other lock calls, and gets the number of locks
// deleted.
Result<uint64_t> SqliteStorage::reap_expired_locks(int64_t now) const {
  return with_connection([&](PooledConn& c) -> Result<uint64_t> {
    auto r = sqlstore::exec(c, sql::distributed_locks_expired_delete(now));
    if (!r) return fail(std::move(r.error()));
    return static_cast<uint64_t>(*r);
  });
}

// ---- The worker registry.

Result<void> SqliteStorage::register_worker(const WorkerRegistration& registration) const {
  const int64_t now = now_unix_ms();
  return with_connection([&](PooledConn& c) { return sqlite_coord::register_worker_at(c, registration, now); });
}

Result<std::vector<WorkerRecord>> SqliteStorage::list_workers(const std::optional<std::string>& ns) const {
  return with_connection([&](PooledConn& c) -> Result<std::vector<WorkerRecord>> {
    auto stmt = prepare_statement(c.conn, sql::workers_by_namespace_select(ns));
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<WorkerRecord> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) return out;
      // Each row is copied into a record before the next step moves the statement on.
      out.push_back(read_worker(*stmt));
    }
  });
}

Result<std::vector<std::string>> SqliteStorage::reap_dead_workers() const {
  const int64_t now = now_unix_ms();
  return with_connection([&](PooledConn& c) { return sqlite_coord::reap_dead_workers_at(c, now); });
}

// Removing an unknown worker is a success too, since run_write ignores the count.
Result<void> SqliteStorage::deregister_worker(std::string_view worker_id) const {
  return with_connection(
      [&](PooledConn& c) { return run_write(c, sql::workers_by_id_delete(std::string(worker_id))); });
}

// The cutoff comes from the caller, whereas reap_dead_workers derives its own from
// kWorkerDeadAfterMs; the two agree on who is alive only if the caller uses the same limit.
Result<std::vector<std::string>> SqliteStorage::list_live_workers(int64_t cutoff) const {
  return with_connection([&](PooledConn& c) { return read_ids(c, sql::workers_live_ids_select(cutoff)); });
}

// False means that no row changed for this id and namespace.
Result<bool> SqliteStorage::request_worker_drain(std::string_view worker_id,
                                                 const std::optional<std::string>& ns) const {
  return with_connection(
      [&](PooledConn& c) { return changed_any(c, sql::workers_drain_update(std::string(worker_id), ns)); });
}

// Overwrites the status either way, so passing false ends a drain. An unknown id is not reported.
Result<void> SqliteStorage::set_worker_status(std::string_view worker_id, bool draining) const {
  const std::string status(draining ? kDraining : kActive);
  return with_connection(
      [&](PooledConn& c) { return run_write(c, sql::workers_status_update(std::string(worker_id), status)); });
}

// Records the heartbeat and answers with the worker's stored status, which is how a worker learns
// that it should drain. The result is true for draining, false for any other status, and nullopt
// when the registry has no row for the id.
Result<std::optional<bool>> SqliteStorage::worker_heartbeat(std::string_view worker_id,
                                                            const std::optional<std::string>& resource_health) const {
  const int64_t now = now_unix_ms();
  const std::string id(worker_id);
  return with_connection([&](PooledConn& c) -> Result<std::optional<bool>> {
    // Updating a missing row succeeds without effect, so the select below is what notices that the
    // worker is gone. A heartbeat does not register it again.
    if (auto r = run_write(c, sql::workers_heartbeat_update(id, now, resource_health)); !r) {
      return fail(std::move(r.error()));
    }
    auto stmt = prepare_statement(c.conn, sql::workers_status_by_id_select(id));
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<bool>();
    return std::optional<bool>(stmt->column_text(0) == kDraining);
  });
}

}  // namespace tarvon
