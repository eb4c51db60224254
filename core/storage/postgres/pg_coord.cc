// Named locks and token buckets on PostgreSQL. SQLite serialises these
// read-then-write transactions with its write lock; here each locks the one
// row it works on, so unrelated locks and buckets never wait for each other.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/storage/sql/catalog_coord.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

constexpr std::string_view kLockRowSkipLocked =
    "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR UPDATE "
    "SKIP LOCKED";

// ttl added to now without overflow.
int64_t expiry(int64_t now, int64_t ttl_ms) {
  int64_t out = 0;
  if (__builtin_add_overflow(now, ttl_ms, &out)) return ttl_ms > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// The lock row read by `sql` (owner and expiry), if any.
struct LockRow {
  std::string owner;
  int64_t expires_at = 0;
};
Result<std::optional<LockRow>> read_lock(SqlSession& c, std::string_view sql, std::span<const db::Bind> binds) {
  std::optional<LockRow> out;
  auto r = c.query(SqlQuery{sql, binds}, [&out](const db::RowView& row) -> Result<void> {
    auto owner = row.text_at(1);
    auto expires = row.int64_at(3);
    if (!owner || !expires) return fail(CoreError::storage("unreadable distributed_locks row"));
    out = LockRow{std::move(*owner), *expires};
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<void> run_rendered(SqlSession& c, const sql::Rendered& r) {
  auto done = c.query(SqlQuery{r.sql, r.binds}, [](const db::RowView&) -> Result<void> { return {}; });
  if (!done) return done;
  return {};
}

}  // namespace

Result<bool> PostgresStorage::acquire_lock(std::string_view lock_name, std::string_view owner_id,
                                           int64_t ttl_ms) const {
  const int64_t now = now_unix_ms();
  const std::string name(lock_name);
  const std::string owner(owner_id);
  return with_immediate_transaction([&](SqlSession& c) -> Result<bool> {
    const std::vector<db::Bind> by_name{db::Bind::text(name)};
    auto held = read_lock(c, kLockRowSkipLocked, by_name);
    if (!held) return fail(std::move(held.error()));
    if (*held) {
      // A live lock refuses everyone, its owner included (owners renew with extend_lock).
      if (now < (*held)->expires_at) return false;
      auto taken = sqlstore::exec(c, sql::distributed_locks_takeover_update(name, owner, now, expiry(now, ttl_ms)));
      if (!taken) return fail(std::move(taken.error()));
      return true;
    }
    sql::DistributedLocksInsertRow row{name, owner, now, expiry(now, ttl_ms)};
    if (auto r = sqlstore::exec(c, sql::distributed_locks_insert_ignore_on_lock_name(row)); !r) {
      return fail(std::move(r.error()));
    }
    auto now_held = read_lock(c, "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE "
                                 "lock_name = $1 LIMIT 1",
                              by_name);
    if (!now_held) return fail(std::move(now_held.error()));
    // The insert skipped a row another transaction holds, or another owner's.
    return now_held->has_value() && (*now_held)->owner == owner && (*now_held)->expires_at == expiry(now, ttl_ms);
  });
}

Result<bool> PostgresStorage::take_tokens(std::string_view key, double max_tokens, double refill_rate,
                                          uint32_t cost) const {
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) -> Result<bool> {
    if (auto r = run_rendered(c, sql::pg_rate_limits_ensure_bucket(std::string(key), max_tokens, refill_rate, now));
        !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = run_rendered(c, sql::pg_rate_limits_lock_bucket(std::string(key))); !r) {
      return fail(std::move(r.error()));
    }
    return take_tokens_tx(c, key, max_tokens, refill_rate, now, cost);
  });
}

}  // namespace tarvon
