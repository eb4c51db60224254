// Queue pause, token buckets, circuit breakers and settings on a SQL store.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/sql/catalog_coord.h"
#include "core/sql/catalog_jobs_aux.h"
#include "core/sql/catalog_records_rows.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

// The bucket as stored, or a new full one.
using Bucket = sql::RateLimitsInsertRow;

// A missing key is no error: the caller gets a bucket built in memory from its own limits. Nothing
// is stored here, so a new bucket first reaches the table through the write at the end of
// take_tokens_tx.
Result<Bucket> read_bucket(SqlSession& c, std::string_view key, double max_tokens, double refill_rate, int64_t now) {
  std::optional<Bucket> stored;
  auto r = sqlstore::query(c, sql::rate_limits_by_key_select(std::string(key)), [&](const sql::RowView& row) -> Result<void> {
    // The first row decides. Returning success for a later row skips it without reading it.
    if (stored) return {};
    Bucket b;
    // A row that cannot be read fails the take. Treating it as absent would hand the caller a full
    // bucket in place of the spent one.
    if (!sql::read_record_row(row, b, sql::rate_limits_row_fields, sql::rate_limits_columns)) {
      return fail(CoreError::storage("unreadable rate_limits row"));
    }
    stored = std::move(b);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  // A new bucket starts at its capacity with the refill instant at `now`, so the take that creates
  // it sees no elapsed time and gains nothing on top.
  if (!stored) return Bucket{std::string(key), max_tokens, max_tokens, refill_rate, now};
  return *stored;
}

// The first column of every row as text.
Result<std::vector<std::string>> texts(SqlSession& c, const sql::Statement& select) {
  return sqlstore::query_texts(c, select);
}

}  // namespace

// ---- Queue pause.

Result<void> SqlStore::pause_queue_tx(SqlSession& c, std::string_view queue_name,
                                           const std::optional<std::string>& ns, int64_t now) {
  // The update and the insert that may follow depend on each other, so the caller must hold a
  // transaction around both. Without one, another pause could add the row between them.
  if (auto open = c.require_transaction("pause_queue_tx"); !open) return fail(std::move(open.error()));
  const std::string queue(queue_name);
  auto updated = sqlstore::exec(c, sql::queue_state_pause_update(queue, ns, now));
  if (!updated) return fail(std::move(updated.error()));
  // A changed row means the queue already had an entry for this namespace, so pausing twice
  // succeeds. Only a count of zero goes on to the insert.
  if (*updated > 0) return {};
  sql::QueueStateInsertRow row{queue, true, now, ns};
  auto inserted = sqlstore::exec(c, sql::queue_state_insert(row));
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

Result<void> SqlStore::pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const {
  // The instant is taken once, before the transaction starts, so waiting for the write lock does
  // not move the recorded pause time.
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) { return pause_queue_tx(c, queue_name, ns, now); });
}

Result<void> SqlStore::resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<void> {
    // Resuming deletes the entry instead of clearing its flag, which is why pause_queue_tx must be
    // able to insert one again. The count is dropped, so resuming a queue that was not paused
    // succeeds too.
    auto r = sqlstore::exec(c, sql::queue_state_delete(std::string(queue_name), ns));
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

Result<std::vector<std::string>> SqlStore::list_paused_queues(const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<std::vector<std::string>> {
    return texts(c, sql::queue_state_paused_names_select(ns));
  });
}

// ---- Token buckets.

Result<bool> SqlStore::take_tokens_tx(SqlSession& c, std::string_view key, double max_tokens,
                                           double refill_rate, int64_t now, uint32_t count) {
  // The level is read, computed here and written back, so the three steps need one transaction.
  // Otherwise two takers could read the same level and both be granted the same tokens.
  if (auto open = c.require_transaction("take_tokens_tx"); !open) return fail(std::move(open.error()));
  auto bucket = read_bucket(c, key, max_tokens, refill_rate, now);
  if (!bucket) return fail(std::move(bucket.error()));
  // A clock that went backwards refills nothing.
  const int64_t elapsed = std::max<int64_t>(sat_sub(now, bucket->last_refill), 0);
  // rate x elapsed first, then / 1000: dividing the milliseconds first
  // rounds 300 ms at 3 per second to just under 0.9 and refuses a take that
  // fits exactly. fmin: a NaN on one side gives the other; a NaN level
  // never grants.
  double tokens =
      std::fmin(bucket->tokens + refill_rate * static_cast<double>(elapsed) / 1000.0, max_tokens);
  // Every uint32_t fits a double exactly, so the comparison loses nothing on this side. A count of
  // 0 is granted at any level of zero or more.
  const double cost = static_cast<double>(count);
  // With 10 as capacity, 2 per second and 1 token stored, 1500 ms give 1 + 2 x 1500 / 1000 = 4
  // tokens. A take of 3 is granted and leaves 1. A take of 5 is refused and leaves 4.
  const bool granted = tokens >= cost;
  // Only a granted take is charged. A refused one still goes on to the write below, which stores
  // the refilled level together with `now`. The two must be written together: a new instant with
  // the old level would lose the refill, and the old instant with the new level would count it
  // twice.
  if (granted) tokens -= cost;
  // The stored capacity and rate are kept: the refill always uses the
  // caller's, so they only record what the bucket was created with.
  sql::RateLimitsInsertRow row{std::string(key), tokens, bucket->max_tokens, bucket->refill_rate, now};
  // SQLite replaces the row; PostgreSQL has no REPLACE and upserts it.
  auto written = sqlstore::exec(c, c.dialect() == db::Dialect::Postgres ? sql::rate_limits_upsert_on_key(row)
                                                                        : sql::rate_limits_replace(row));
  if (!written) return fail(std::move(written.error()));
  // A refusal is a successful result holding false. An error means that the level could not be
  // read or written, or that no transaction was open.
  return granted;
}

// Mind the order of the last two arguments: here the cost comes before `now`, while take_tokens_tx
// takes `now` before the count. Both are integers, so a swap would compile.
Result<bool> SqlStore::take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                                      int64_t now) const {
  return with_immediate_transaction(
      [&](SqlSession& c) { return take_tokens_tx(c, key, max_tokens, refill_rate, now, cost); });
}

// ---- Circuit breakers.

Result<std::optional<CircuitBreakerState>> SqlStore::get_circuit_breaker(std::string_view task_name) const {
  return with_connection([&](SqlSession& c) -> Result<std::optional<CircuitBreakerState>> {
    auto rows = sqlstore::select_rows<CircuitBreakerState>(
        c, sql::circuit_breakers_by_task_select(std::string(task_name)), sql::circuit_breaker_from_row);
    if (!rows) return fail(std::move(rows.error()));
    // A task with no stored breaker gives an empty optional, which callers can tell from a failed
    // read.
    if (rows->empty()) return std::optional<CircuitBreakerState>();
    return std::optional<CircuitBreakerState>(std::move(rows->front()));
  });
}

Result<std::vector<CircuitBreakerState>> SqlStore::list_circuit_breakers() const {
  return with_connection([](SqlSession& c) -> Result<std::vector<CircuitBreakerState>> {
    return sqlstore::select_rows<CircuitBreakerState>(c, sql::circuit_breakers_all_select(),
                                                      sql::circuit_breaker_from_row);
  });
}

Result<void> SqlStore::save_circuit_breaker(const CircuitBreakerState& state) const {
  return with_connection([&](SqlSession& c) -> Result<void> {
    // The whole record: an instant the record does not carry is cleared.
    auto r = sqlstore::exec(c, sql::circuit_breakers_upsert_on_task_name(state));
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

// ---- Settings.

Result<std::optional<std::string>> SqlStore::get_setting(std::string_view key) const {
  // An empty optional means that the key has no row. A stored empty string comes back as a present
  // value, so the two cases stay apart.
  return with_connection([key](SqlSession& c) -> Result<std::optional<std::string>> {
    std::optional<std::string> value;
    auto r = sqlstore::query(c, sql::dashboard_settings_by_key_select(std::string(key)),
                             [&value](const sql::RowView& row) -> Result<void> {
                               // The value is in column 1, after the key, the same layout that
                               // list_settings reads.
                               auto text = row.text_at(1);
                               if (!text) return fail(std::move(text.error()));
                               value = std::move(*text);
                               return {};
                             });
    if (!r) return fail(std::move(r.error()));
    return value;
  });
}

Result<void> SqlStore::set_setting(std::string_view key, std::string_view value) const {
  // The row owns copies of both strings and outlives the call below, so the lambda can hold it by
  // reference.
  const sql::DashboardSettingsInsertRow row{std::string(key), std::string(value), now_unix_ms()};
  return with_connection([&row](SqlSession& c) -> Result<void> {
    auto r = sqlstore::exec(c, sql::dashboard_settings_upsert_on_key(row));
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

Result<std::vector<std::pair<std::string, std::string>>> SqlStore::list_settings() const {
  return with_connection([](SqlSession& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
    using Setting = std::pair<std::string, std::string>;
    return sqlstore::select_rows<Setting>(c, sql::dashboard_settings_all_select(),
                                          [](const sql::RowView& row) -> Result<Setting> {
                                            auto key = row.text_at(0);
                                            if (!key) return fail(std::move(key.error()));
                                            auto value = row.text_at(1);
                                            if (!value) return fail(std::move(value.error()));
                                            return Setting{std::move(*key), std::move(*value)};
                                          });
  });
}

Result<bool> SqlStore::delete_setting(std::string_view key) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    auto r = sqlstore::exec(c, sql::dashboard_settings_delete(std::string(key)));
    if (!r) return fail(std::move(r.error()));
    // False tells the caller that there was no such key to delete.
    return *r > 0;
  });
}

// An absent `expected` means that the key must not exist yet, and a present one that the stored
// value must equal it. With "a" stored, two callers both expecting "a" and writing "b" and "c"
// cannot both win: the second no longer finds "a" and gets false.
Result<bool> SqlStore::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                           std::string_view value) const {
  const int64_t now = now_unix_ms();
  return with_connection([&](SqlSession& c) -> Result<bool> {
    // The test is part of the write statement itself, so no read comes before it and no
    // transaction is opened here. A separate read would let another writer in between test and
    // write.
    auto r = expected ? sqlstore::exec(c, sql::dashboard_settings_compare_and_set_update(
                                                      std::string(key), *expected, std::string(value), now))
                      : sqlstore::exec(c, sql::dashboard_settings_insert_ignore(
                                                      {std::string(key), std::string(value), now}));
    if (!r) return fail(std::move(r.error()));
    // No changed row means that the condition did not hold. That is reported as false, not as an
    // error.
    return *r > 0;
  });
}

}  // namespace tarvon
