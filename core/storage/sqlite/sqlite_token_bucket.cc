/*
 * Spends tokens from a per-key bucket row: load or start it, add what the elapsed time earned,
 * compare with the cost, write back. The first function needs its caller's transaction; the second
 * opens one.
 */
#include "core/storage/sqlite/sqlite_token_bucket.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/storage/sql/catalog_jobs_aux.h"
#include "core/storage/sql/insert_rows.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sqlite/sqlite_enqueue_sql.h"
#include "core/util/clock.h"

namespace tarvon {

Result<bool> take_bucket_tokens_tx(PooledConn& c, std::string_view key, double max_tokens, double refill_rate,
                                   int64_t now, uint32_t count) {
  // These values stand when the key has no row: a full bucket last refilled at now, so the refill
  // below adds nothing.
  sql::RateLimitsInsertRow bucket{std::string(key), max_tokens, max_tokens, refill_rate, now};
  {
    auto stmt = enqueue_sql::prepare(c.conn, sql::rate_limits_by_key_select(bucket.key));
    if (!stmt) return fail(std::move(stmt.error()));
    auto found = stmt->step();
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      bucket.tokens = stmt->column_double(1);
      // Maximum and rate are loaded only for the write-back; the arithmetic below uses the
      // arguments.
      bucket.max_tokens = stmt->column_double(2);
      bucket.refill_rate = stmt->column_double(3);
      bucket.last_refill = stmt->column_int64(4);
    }
  }
  // Floored at zero so that a last_refill later than now cannot drain tokens; 250 ms at a rate of
  // 2 adds 0.5.
  const int64_t elapsed = std::max<int64_t>(sat_sub(now, bucket.last_refill), 0);
  // fmin gives the other side for a NaN, so a NaN refill cannot poison the cap.
  bucket.tokens = std::fmin(static_cast<double>(elapsed) / 1000.0 * refill_rate + bucket.tokens, max_tokens);
  bucket.last_refill = now;
  const double wanted = static_cast<double>(count);
  const bool taken = bucket.tokens >= wanted;
  if (taken) bucket.tokens -= wanted;
  if (auto r = enqueue_sql::execute(c.conn, sql::rate_limits_replace(bucket)); !r) return fail(std::move(r.error()));
  return taken;
}

Result<bool> take_bucket_tokens(const SqliteStorage& store, std::string_view key, double max_tokens,
                                double refill_rate, uint32_t count) {
  // Read before the write lock is taken, so another writer may have stored a later last_refill by
  // then.
  const int64_t now = now_unix_ms();
  return store.with_immediate_transaction(
      [&](PooledConn& c) { return take_bucket_tokens_tx(c, key, max_tokens, refill_rate, now, count); });
}

}  // namespace tarvon
