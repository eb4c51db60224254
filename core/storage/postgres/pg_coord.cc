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
#include "core/sql/catalog_coord.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

Result<void> run_rendered(SqlSession& c, const sql::Rendered& r) {
  auto done = c.query(SqlQuery{r.sql, r.binds}, [](const db::RowView&) -> Result<void> { return {}; });
  if (!done) return done;
  return {};
}

}  // namespace

Result<bool> PostgresStorage::acquire_lock(std::string_view lock_name, std::string_view owner_id,
                                           int64_t ttl_ms) const {
  const std::string name(lock_name);
  const std::string owner(owner_id);
  return with_immediate_transaction([&](SqlSession& c) -> Result<bool> {
    // The server's clock, read once: the upsert stamps the lock with it and
    // judges the stored expiry by it.
    auto now = sqlstore::store_clock_ms(c);
    if (!now) return fail(std::move(now.error()));
    // One upsert takes the lock (sql::kPgDistributedLocksAcquireUpsert). A
    // live lock refuses everyone, its owner included (owners renew with
    // extend_lock).
    const sql::Rendered upsert = sql::pg_distributed_locks_acquire_upsert(name, owner, *now, sat_add(*now, ttl_ms));
    bool taken = false;
    auto r = c.query(SqlQuery{upsert.sql, upsert.binds}, [&](const db::RowView& row) -> Result<void> {
      auto got = row.text_at(0);
      if (!got) return fail(CoreError::storage("unreadable distributed_locks row"));
      taken = *got == owner;
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return taken;
  });
}

Result<bool> PostgresStorage::take_tokens_at(std::string_view key, double max_tokens, double refill_rate,
                                             uint32_t cost, int64_t now) const {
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
