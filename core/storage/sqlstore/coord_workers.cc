// Named locks and the worker registry on a SQL store.
#include <string>

#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_coord.h"
#include "core/sql/catalog_records.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/coord.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

// These two words are stored in the status column, and the heartbeats compare the text they read
// back with kDraining. Changing the spelling would make drain requests already stored go
// unnoticed.
constexpr std::string_view kDraining = "draining";
constexpr std::string_view kActive = "active";

// Reads column `col` of `row` with `read` into `out`, NULL as absent.
template <typename T, typename Read>
Result<void> opt_column(const sql::RowView& row, int col, Read read, std::optional<T>& out) {
  // NULL leaves `out` untouched, so callers must pass an optional that is still empty.
  if (row.is_null(col)) return {};
  // `read` is a pointer to a RowView member, which lets one helper serve both the text and the
  // integer columns.
  auto v = (row.*read)(col);
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// The 18 columns in table order.
Result<WorkerRecord> read_worker(const sql::RowView& row) {
  WorkerRecord w;
  // These columns must be readable for the record to make sense. The indexes follow the select's
  // column order, so a column added or moved there has to be matched here.
  auto id = row.text_at(0);
  auto heartbeat = row.int64_at(1);
  auto queues = row.text_at(2);
  auto status = row.text_at(3);
  auto threads = row.int64_at(7);
  // A failure in any required column gives one common error, while the optional columns below pass
  // on their own.
  if (!id || !heartbeat || !queues || !status || !threads) return fail(CoreError::storage("unreadable workers row"));
  w.worker_id = std::move(*id);
  w.last_heartbeat = *heartbeat;
  w.queues = std::move(*queues);
  w.status = std::move(*status);
  w.threads = static_cast<int32_t>(*threads);
  std::optional<int64_t> pid;
  // The braced list is built in full before the loop starts, so each column is read even when an
  // earlier one failed. The loop then returns the first error in list order, and the half-filled
  // record is dropped. `r` is a copy because the list's elements are const, and that allows its
  // error to be moved out.
  for (auto r : {opt_column(row, 4, &sql::RowView::text_at, w.tags), opt_column(row, 5, &sql::RowView::text_at, w.resources),
                 opt_column(row, 6, &sql::RowView::text_at, w.resource_health),
                 opt_column(row, 8, &sql::RowView::int64_at, w.started_at),
                 opt_column(row, 9, &sql::RowView::text_at, w.hostname), opt_column(row, 10, &sql::RowView::int64_at, pid),
                 opt_column(row, 11, &sql::RowView::text_at, w.pool_type), opt_column(row, 12, &sql::RowView::text_at, w.sdk),
                 opt_column(row, 13, &sql::RowView::text_at, w.sdk_version),
                 opt_column(row, 14, &sql::RowView::text_at, w.registry_fingerprint),
                 opt_column(row, 15, &sql::RowView::text_at, w.ns),
                 opt_column(row, 16, &sql::RowView::text_at, w.process_identity),
                 opt_column(row, 17, &sql::RowView::text_at, w.run_token)}) {
    if (!r) return fail(std::move(r.error()));
  }
  // The column is read as 64 bits and narrowed here. A NULL pid leaves the field as it was
  // constructed.
  if (pid) w.pid = static_cast<int32_t>(*pid);
  return w;
}

// Runs a write and tells whether it changed a row.
Result<bool> changed_any(SqlSession& c, const sql::Statement& statement) {
  auto r = sqlstore::exec(c, statement);
  if (!r) return fail(std::move(r.error()));
  // No changed row is an answer, not a failure. The lock and worker methods use it to report that
  // a name, owner or process did not match.
  return *r > 0;
}

// The lock's row, if any.
Result<std::optional<LockInfo>> lock_row(SqlSession& c, std::string_view lock_name) {
  std::optional<LockInfo> out;
  auto r = sqlstore::query(c, sql::distributed_locks_by_name_select(std::string(lock_name)),
                           [&out](const sql::RowView& row) -> Result<void> {
                             // Only the first row is taken, and later ones are passed over.
                             if (out) return {};
                             LockInfo lock;
                             // An unreadable row must not look like a missing one, or
                             // acquire_lock_tx would take the lock over from a holder that may
                             // still be live.
                             if (!sql::read_record_row(row, lock, lock_info_fields, sql::distributed_locks_columns)) {
                               return fail(CoreError::storage("unreadable distributed_locks row"));
                             }
                             out = std::move(lock);
                             return {};
                           });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Drops the number of changed rows, for writes whose caller does not need to know whether a row
// matched.
Result<void> run_write(SqlSession& c, const sql::Statement& statement) {
  auto r = sqlstore::exec(c, statement);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The run the worker's entry records; none when there is no entry.
// Reads that one row by its key.
Result<std::optional<WorkerProcess>> entry_process(SqlSession& c, const std::string& worker_id,
                                                   const std::optional<std::string>& ns) {
  auto rows = sqlstore::select_rows<WorkerProcess>(
      c, sql::workers_process_by_id_select(worker_id, ns), [](const sql::RowView& row) -> Result<WorkerProcess> {
        WorkerProcess p;
        std::optional<int64_t> pid;
        // As in read_worker, the columns are all read first and the first error is returned
        // afterwards.
        for (auto r : {opt_column(row, 0, &sql::RowView::text_at, p.hostname),
                       opt_column(row, 1, &sql::RowView::int64_at, pid),
                       opt_column(row, 2, &sql::RowView::text_at, p.identity),
                       opt_column(row, 3, &sql::RowView::text_at, p.token)}) {
          if (!r) return fail(std::move(r.error()));
        }
        if (pid) p.pid = static_cast<int32_t>(*pid);
        return p;
      });
  if (!rows) return fail(std::move(rows.error()));
  // A missing entry and an entry with four NULL columns differ: the second gives a present
  // WorkerProcess with empty fields. take_worker_entry and own_worker_heartbeat rely on this to
  // tell a free id from one that is held.
  if (rows->empty()) return std::optional<WorkerProcess>();
  return std::optional<WorkerProcess>(std::move(rows->front()));
}

}  // namespace

namespace sql_coord {

// The worker's row is keyed by its id and namespace, whose unique index
// (idx_workers_identity) holds expressions: no conflict target names it,
// so the stored row is updated, and only a worker not found is inserted.
// Two first registrations racing: the second insert is refused by the
// index and the front runs the registration once more, which updates.
Result<void> register_worker_at(SqlSession& c, const WorkerRegistration& r, int64_t now) {
  // `now` fills both instants, so a worker that has just registered has the same start time and
  // last heartbeat.
  const WorkerRecord row{r, now, std::string(kActive), now};
  // An optional value not sent again keeps its stored one.
  auto updated = sqlstore::exec(c, sql::workers_upsert_update(row));
  if (!updated) return fail(std::move(updated.error()));
  // A changed row shows that the worker was already known, and inserting it as well would collide
  // with the unique index.
  if (*updated > 0) return {};
  return run_write(c, sql::workers_insert(row));
}

}  // namespace sql_coord

// ---- Named locks, on the store's clock (sqlstore::store_clock_ms): each
// step reads it once, first, and stamps and judges with that reading.

Result<bool> SqlStore::acquire_lock_tx(SqlSession& c, std::string_view lock_name, std::string_view owner_id,
                                       int64_t ttl_ms) {
  // The lock is read, judged and then replaced, so the caller must hold a transaction over the
  // three steps.
  if (auto open = c.require_transaction("acquire_lock_tx"); !open) return fail(std::move(open.error()));
  auto now = sqlstore::store_clock_ms(c);
  if (!now) return fail(std::move(now.error()));
  auto held = lock_row(c, lock_name);
  if (!held) return fail(std::move(held.error()));
  // A live lock refuses everyone, its owner included.
  if (*held && (*held)->expires_at > *now) return false;
  // The check above lets a lock go at its exact expiry. Taken at 1000 with a ttl of 500, it
  // expires at 1500: a request at 1499 is refused and one at 1500 succeeds. The saturating
  // addition keeps a huge ttl at the largest instant, where a wrapped sum would be negative and
  // the lock expired from the start.
  LockInfo row{std::string(lock_name), std::string(owner_id), *now, sat_add(*now, ttl_ms)};
  // The replace covers both a name with no row and an expired row, whoever owned it, and stamps
  // the new owner and both instants at once.
  if (auto r = run_write(c, sql::distributed_locks_replace(row)); !r) return fail(std::move(r.error()));
  return true;
}

Result<bool> SqlStore::acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  // Two callers must not both pass the check before either has written, since each would then
  // return true for the same lock. The transaction therefore takes its write lock from the start.
  return with_write_transaction(WriteLock::Exclusive,
                                [&](SqlSession& tx) { return acquire_lock_tx(tx, lock_name, owner_id, ttl_ms); });
}

Result<bool> SqlStore::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    auto now = sqlstore::store_clock_ms(c);
    if (!now) return fail(std::move(now.error()));
    // The new expiry counts from the reading just taken, not from the old expiry. A lock ending at
    // 5000 and extended at 4000 with a ttl of 3000 ends at 7000, not at 8000. The result is false
    // when the statement matches no row.
    return changed_any(c, sql::distributed_locks_extend_update(std::string(lock_name), std::string(owner_id),
                                                               sat_add(*now, ttl_ms)));
  });
}

Result<bool> SqlStore::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  return with_connection([&](SqlSession& c) {
    // The owner is part of the delete's condition, so a holder whose lock expired and passed to
    // someone else cannot remove the new owner's row. It gets false.
    return changed_any(c, sql::distributed_locks_release_delete(std::string(lock_name), std::string(owner_id)));
  });
}

Result<std::optional<LockInfo>> SqlStore::get_lock_info(std::string_view lock_name) const {
  return with_connection([&](SqlSession& c) -> Result<std::optional<LockInfo>> {
    // No clock is consulted here, so an expired lock that has not been reaped or replaced can
    // still be returned. Callers that care must look at expires_at.
    return lock_row(c, lock_name);
  });
}

Result<uint64_t> SqlStore::reap_expired_locks() const {
  return with_connection([&](SqlSession& c) -> Result<uint64_t> {
    auto r = sqlstore::exec(c, sql::distributed_locks_expired_delete());
    if (!r) return fail(std::move(r.error()));
    return static_cast<uint64_t>(*r);
  });
}

// ---- The worker registry.

Result<void> SqlStore::register_worker_at(const WorkerRegistration& registration, int64_t now) const {
  // The update and the insert run in one transaction. `now` comes from the caller, so a repeated
  // run stamps the same instant.
  return with_write_transaction(WriteLock::Immediate,
                                [&](SqlSession& tx) { return sql_coord::register_worker_at(tx, registration, now); });
}

Result<std::vector<WorkerRecord>> SqlStore::list_workers(const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<std::vector<WorkerRecord>> {
    return sqlstore::select_rows<WorkerRecord>(c, sql::workers_by_namespace_select(ns), read_worker);
  });
}

Result<bool> SqlStore::deregister_own_worker(std::string_view worker_id, const std::optional<std::string>& ns,
                                            const WorkerProcess& process) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    // The process is passed along with the id, so a run whose entry was taken over does not delete
    // its successor's. False means that no entry of this run was found.
    auto n = sqlstore::exec(c, sql::workers_own_delete(std::string(worker_id), ns, process));
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  });
}

Result<bool> SqlStore::mark_own_worker_draining(std::string_view worker_id, const std::optional<std::string>& ns,
                                               const WorkerProcess& process) const {
  return with_connection([&](SqlSession& c) {
    return changed_any(c, sql::workers_own_drain_update(std::string(worker_id), ns, process));
  });
}

// The conditional update decides: on PostgreSQL a take that waited for
// another's row lock tests the row that one left (its new heartbeat is past
// `seen`), and two inserts of one absent entry meet the registry's key
// (the front runs the loser once more, which then finds the winner's row).
Result<std::optional<WorkerProcess>> SqlStore::take_worker_entry(const WorkerRegistration& registration,
                                                                std::optional<int64_t> seen_heartbeat) const {
  using Taken = std::optional<WorkerProcess>;
  return with_write_transaction(WriteLock::Immediate, [&](SqlSession& tx) -> Result<Taken> {
    // The clock is read inside the transaction, so time spent waiting for the write lock does not
    // make the new heartbeat look old.
    const int64_t now = now_unix_ms();
    const WorkerRecord row{registration, now, std::string(kActive), now};
    auto updated = sqlstore::exec(tx, sql::workers_take_update(row, seen_heartbeat));
    if (!updated) return fail(std::move(updated.error()));
    // Nothing was updated either because the entry is held or because there is none, and the count
    // alone cannot tell which. entry_process settles it within the same transaction.
    if (*updated == 0) {
      auto holder = entry_process(tx, registration.worker_id, registration.ns);
      if (!holder) return fail(std::move(holder.error()));
      // A returned process means that the take failed and names who holds the entry. Success is
      // the empty optional at the end, so callers must not read a present value as a win.
      if (*holder) return *holder;
      if (auto r = run_write(tx, sql::workers_insert(row)); !r) return fail(std::move(r.error()));
    }
    // Runs after the update as well as after the insert, inside the same transaction, so an entry
    // is not committed as taken without it.
    if (auto r = run_write(tx, sql::workers_stamp_update(registration.worker_id, registration.ns)); !r) {
      return fail(std::move(r.error()));
    }
    return Taken();
  });
}

Result<std::vector<WorkerBeat>> SqlStore::list_worker_beats() const {
  return with_connection([&](SqlSession& c) -> Result<std::vector<WorkerBeat>> {
    return sqlstore::select_rows<WorkerBeat>(c, sql::workers_beats_select(),
                                             [](const sql::RowView& row) -> Result<WorkerBeat> {
                                               auto id = row.text_at(0);
                                               auto beat = row.int64_at(1);
                                               // The select delivers its own current time beside
                                               // each heartbeat. The age is worked out from that
                                               // pair, so this process's clock plays no part in it.
                                               auto now = row.int64_at(2);
                                               if (!id || !beat || !now) {
                                                 return fail(CoreError::storage("unreadable workers row"));
                                               }
                                               WorkerBeat out{std::move(*id), *beat, heartbeat_age(*now, *beat)};
                                               auto ns = opt_column(row, 3, &sql::RowView::text_at, out.ns);
                                               if (!ns) return fail(std::move(ns.error()));
                                               return out;
                                             });
  });
}

// One session for all of `seen`, no transaction: each delete stands on its
// own row's test, as the reap's delete does.
Result<std::vector<std::string>> SqlStore::remove_unchanged_workers(const std::vector<WorkerBeat>& seen) const {
  return with_connection([&](SqlSession& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> removed;
    // For a heartbeat seen as 1000 the bound is 1001: an entry still at 1000 is deleted, and one
    // that has beaten since stays and is left out of the result.
    for (const WorkerBeat& beat : seen) {
      // Each with its own bound: a worker stays once it beat past the value seen.
      auto gone = changed_any(c, sql::workers_dead_delete(beat.worker_id, beat.ns, sat_add(beat.last_heartbeat, 1)));
      // The first failure ends the loop. Deletes already done stay done, as no transaction spans
      // them, but the caller receives the error instead of their ids.
      if (!gone) return fail(std::move(gone.error()));
      // Only the id is reported, not the namespace, so equal ids from two namespaces appear as
      // equal strings.
      if (*gone) removed.push_back(beat.worker_id);
    }
    return removed;
  });
}

Result<bool> SqlStore::request_worker_drain(std::string_view worker_id,
                                                 const std::optional<std::string>& ns) const {
  return with_connection(
      [&](SqlSession& c) { return changed_any(c, sql::workers_drain_update(std::string(worker_id), ns)); });
}

Result<void> SqlStore::set_worker_status(std::string_view worker_id, bool draining,
                                         const std::optional<std::string>& ns) const {
  const std::string status(draining ? kDraining : kActive);
  return with_connection(
      [&](SqlSession& c) { return run_write(c, sql::workers_status_update(std::string(worker_id), ns, status)); });
}

Result<std::optional<bool>> SqlStore::worker_heartbeat(std::string_view worker_id,
                                                       const std::optional<std::string>& resource_health,
                                                       const std::optional<std::string>& ns) const {
  const std::string id(worker_id);
  return with_connection([&](SqlSession& c) -> Result<std::optional<bool>> {
    // This beat is matched by id and namespace only, with no check of which process sends it.
    // own_worker_heartbeat is the variant that checks. The write and the status read are separate
    // statements here, so a drain requested between them already shows in the answer.
    if (auto r = run_write(c, sql::workers_heartbeat_update(id, ns, resource_health)); !r) {
      return fail(std::move(r.error()));
    }
    auto status = sqlstore::query_texts(c, sql::workers_status_by_id_select(id, ns));
    if (!status) return fail(std::move(status.error()));
    // Three answers are possible: empty when there is no entry, true when it is draining, false
    // for any other status.
    if (status->empty()) return std::optional<bool>();
    return std::optional<bool>(status->front() == kDraining);
  });
}

// The beat and the read of what it found in one step: a take by another
// process lands before or after both.
Result<OwnBeat> SqlStore::own_worker_heartbeat(std::string_view worker_id,
                                               const std::optional<std::string>& resource_health,
                                               const std::optional<std::string>& ns,
                                               const WorkerProcess& process) const {
  const std::string id(worker_id);
  return with_write_transaction(WriteLock::Immediate, [&](SqlSession& tx) -> Result<OwnBeat> {
    auto beaten = sqlstore::exec(
        tx, sql::workers_own_heartbeat_update(id, ns, resource_health, process));
    if (!beaten) return fail(std::move(beaten.error()));
    // A changed row proves that the entry belongs to `process`, and the transaction keeps that
    // true while the status is read.
    if (*beaten > 0) {
      auto status = sqlstore::query_texts(tx, sql::workers_status_by_id_select(id, ns));
      if (!status) return fail(std::move(status.error()));
      return OwnBeat{
          .entry = OwnBeat::Entry::Own, .draining = !status->empty() && status->front() == kDraining, .holder = {}};
    }
    // No changed row means that the entry is gone or belongs to another run. The caller learns
    // which, and in the second case also who holds it.
    auto holder = entry_process(tx, id, ns);
    if (!holder) return fail(std::move(holder.error()));
    if (!*holder) return OwnBeat{.entry = OwnBeat::Entry::Missing, .draining = false, .holder = {}};
    // The first star opens the Result, the second the optional, which the line above has shown to
    // be present.
    return OwnBeat{.entry = OwnBeat::Entry::Other, .draining = false, .holder = std::move(**holder)};
  });
}

}  // namespace tarvon
