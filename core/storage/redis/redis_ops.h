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

// Lua: dec_norm(s) is the canonical text of a signed decimal integer ("0"
// for any other text), dec_valid(s) whether s is one, dec_cmp(a, b) -1, 0
// or 1 as a is below, equal to or above b; server_ms() the server's clock
// in milliseconds as text.
inline constexpr std::string_view kLuaDecimal = R"lua(
local function dec_valid(s)
  return type(s) == 'string' and string.match(s, '^[+-]?%d+$') ~= nil
end
local function dec_norm(s)
  if not dec_valid(s) then return '0' end
  local sign = ''
  if string.sub(s, 1, 1) == '-' then sign = '-' end
  local digits = string.gsub(string.match(s, '%d+'), '^0+', '')
  if digits == '' then return '0' end
  return sign .. digits
end
local function dec_cmp(a, b)
  a = dec_norm(a)
  b = dec_norm(b)
  local na = string.sub(a, 1, 1) == '-'
  local nb = string.sub(b, 1, 1) == '-'
  if na ~= nb then
    if na then return -1 end
    return 1
  end
  if na then
    a = string.sub(a, 2)
    b = string.sub(b, 2)
  end
  local r = 0
  if #a ~= #b then
    if #a < #b then r = -1 else r = 1 end
  elseif a ~= b then
    if a < b then r = -1 else r = 1 end
  end
  if na then r = -r end
  return r
end
local function server_ms()
  local t = redis.call('TIME')
  return string.format('%.0f', tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end
)lua";

}  // namespace tarvon::redis_ops
