// Small pieces the coordination and record operations of the Redis store
// share: Redis failures as store errors, strict decimal reading, the one
// bound on optimistic (WATCH) retries, and the Lua helpers that compare
// 64-bit instants exactly.
//
// Lua numbers are doubles: above 2^53 two instants one millisecond apart
// read as the same number, so a script that compares instants (lock expiry,
// heartbeat cutoffs) compares their decimal texts instead. The scripts take
// every instant as an argument in the canonical text format_i64_decimal
// writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/db/redis/redis_reply.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/lua_file.h"

namespace tarvon::redis_lua {
extern const LuaFile decimal;
}  // namespace tarvon::redis_lua

namespace tarvon::redis_ops {

inline std::unexpected<CoreError> fail_redis(const RedisError& e) { return fail(redis_core_error(e)); }

// An optional sign and one or more ASCII digits, nothing else, fitting 64
// bits; none otherwise.
std::optional<int64_t> parse_i64(std::string_view text);

// Watched updates retry after a write by another client between their read
// and their transaction; each retry means another writer went through, so
// a caller that loses this many times in a row is told instead of looping.
inline constexpr int kMaxWatchAttempts = 64;

// Waits before watched attempt `attempt` (from 0; the first waits nothing):
// a random share of a span that doubles each round up to a few
// milliseconds. Writers that keep winning a hot key would otherwise starve
// a loser whose read-to-exec window always overlaps one of theirs; spread
// over time, its attempts outlast a burst instead of all falling inside it.
void back_off_before_watch(int attempt);

// Sends UNWATCH after a failure, so that the pooled connection carries no
// watch; its own failure is only logged (debug), the first one is returned.
void unwatch_after_failure(RedisLease& conn);

// Lua: decimal.lua (dec_norm, dec_valid, dec_cmp, server_ms, ms_after). A
// reference to the embedded text, so that it is set before any static
// initialiser (a script built at start-up) reads it.
inline const std::string_view& kLuaDecimal = redis_lua::decimal.text;

}  // namespace tarvon::redis_ops
