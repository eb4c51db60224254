// The coordination statements: named locks, dashboard settings and circuit
// breakers, plus the fixed PostgreSQL texts of the token-bucket and lock
// transactions.
//
// Every function builds one statement description; render() in render.h
// writes it for the dialect the backend speaks. The statements have the same
// shape, binds and limits in both dialects and carry no row lock. A read of
// at most one row binds its LIMIT to 1. None has an ORDER BY: callers must
// not rely on row order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/expr.h"
#include "core/sql/render.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// lock_name, owner_id, acquired_at, expires_at: the lock's current holder.
std::vector<Expr> distributed_locks_select_columns();
// The lock row of one name, whether or not it has expired (get_lock_info and
// both acquire transactions).
Select distributed_locks_by_name_select(std::string lock_name);

// The store's clock (store_now_ms) read by a statement of its own: one row,
// one column, no binds, the text kept. A lock step reads it once, first, and
// stamps and judges with that one value, so its stamps agree with each other
// and with every other process of the store. (The topic lease reads it with
// its first statement instead: topic_subscriptions_log_clock_select.)
const Rendered& store_clock_select(Dialect dialect);

// key, value, updated_at.
std::vector<Expr> dashboard_settings_select_columns();
// Every setting row.
Select dashboard_settings_all_select();
// The row of one key, or none.
Select dashboard_settings_by_key_select(std::string key);

// The 14 breaker columns in CircuitBreakerState order (window_ms before
// cooldown_ms).
std::vector<Expr> circuit_breakers_select_columns();
// Every breaker row.
Select circuit_breakers_all_select();
// The breaker of one task, or none.
Select circuit_breakers_by_task_select(std::string task_name);

// Fixed PostgreSQL texts. They carry their own "$n" markers and are sent as
// they stand; the binders below add the values in marker order. Columns are
// bare and unquoted here, unlike the built statements.
//
// Creates a missing bucket full ($2 fills both tokens and max_tokens).
inline constexpr std::string_view kPgRateLimitsEnsureBucket =
    "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) "
    "ON CONFLICT (key) DO NOTHING";
// Reads the bucket and holds its row lock until the transaction ends.
inline constexpr std::string_view kPgRateLimitsLockBucket =
    "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE";
// The locking read that starts a PostgreSQL lock acquisition.
inline constexpr std::string_view kPgDistributedLocksLockRow =
    "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR UPDATE";
// The transaction-scoped advisory lock that runs the store's exclusive
// transactions one at a time.
inline constexpr std::string_view kPgAdvisoryXactLock = "SELECT pg_advisory_xact_lock($1)";
// Takes a named lock in one statement: a new name inserts, an expired row is
// taken over, a live row is left alone and returns nothing. Two owners racing
// for one name meet on the primary key, so the second waits for the first to
// commit and then re-checks the expiry against the row the first wrote.
inline constexpr std::string_view kPgDistributedLocksAcquireUpsert =
    "INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (lock_name) DO UPDATE SET owner_id = EXCLUDED.owner_id, acquired_at = EXCLUDED.acquired_at, "
    "expires_at = EXCLUDED.expires_at WHERE distributed_locks.expires_at <= $3 RETURNING owner_id";

// The texts above with their values: text, float8 capacity, float8 refill
// rate, int8 refill instant (ms).
Rendered pg_rate_limits_ensure_bucket(std::string key, double capacity, double refill_rate, int64_t now_ms);
Rendered pg_rate_limits_lock_bucket(std::string key);
Rendered pg_distributed_locks_lock_row(std::string lock_name);
Rendered pg_advisory_xact_lock(int64_t key);
// Name, owner, now, expiry (ms).
Rendered pg_distributed_locks_acquire_upsert(std::string lock_name, std::string owner_id, int64_t now_ms,
                                             int64_t expires_at_ms);

}  // namespace tarvon::sql
