// Coordination state on Redis: named locks, token buckets, circuit
// breakers, dashboard settings and paused queues.
//
// Keys (prefix omitted): "lock:<name>" (hash lock_name, owner_id,
// acquired_at, expires_at) and "locks:all" (set of lock names);
// "rate_limit:<key>" (the bucket's JSON); "cb:<task>" (the breaker's JSON)
// and "cb:all" (set of task names); "dashboard:settings" (hash);
// "queues:paused" / "queues:paused:<segment>" (sets of queue names).
//
// Locks: every test-and-write is one script, so of two callers only one
// acquires a free name. Every lock instant is the server's clock (TIME,
// read by the script): acquired_at and expires_at are stamped with it and
// expiry is judged by it, so callers whose own clocks disagree still agree
// on who holds a lock and until when. A lock's key carries the server
// expiry PEXPIREAT expires_at, so the server drops a lock nobody extends or
// releases; an expires_at that is not ahead of the server's clock (a ttl
// of 0 or less) sets none, and the record stays lapsed until it is taken
// over or reaped. The scripts keep "locks:all", the names of the stored
// locks, so that reaping walks the locks alone: a scan of the key space
// would cost one round trip per hundred keys of the whole store.
//
// Token buckets: one script refills and takes, all or nothing. Its stored
// numbers are written with 17 significant digits, so a fraction of a token
// survives the round trip through the document; the reply is the integer 1
// or 0 (a fractional Lua number would reach the client truncated).
//
// Breakers: a save writes the whole record (an instant it does not carry
// is gone) and its "cb:all" entry in one MULTI/EXEC, so a breaker is never
// stored outside the listing.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

std::string with_decimal(std::string_view body) { return std::string(redis_ops::kLuaDecimal) + std::string(body); }

// The lock's key carries the server expiry at expires_at while that instant
// is still ahead of the server's clock reading `now`; otherwise none.
constexpr std::string_view kLuaSetExpiry = R"lua(
local function set_expiry(key, expires_at, now)
  if dec_cmp(expires_at, now) > 0 then
    redis.call('PEXPIREAT', key, dec_norm(expires_at))
  else
    redis.call('PERSIST', key)
  end
end
)lua";

// KEYS[1] lock:<name>, KEYS[2] locks:all; ARGV[1] owner, ARGV[2] ttl_ms,
// ARGV[3] the name. Not re-entrant: a live lock refuses its own owner too.
const RedisScript LOCK_ACQUIRE_SCRIPT(with_decimal(std::string(kLuaSetExpiry) + R"lua(
local now = server_ms()
local held = redis.call('HGET', KEYS[1], 'expires_at')
if held and dec_cmp(held, now) > 0 then return 0 end
local expires_at = ms_after(now, ARGV[2])
redis.call('HSET', KEYS[1], 'lock_name', ARGV[3], 'owner_id', ARGV[1], 'acquired_at', now, 'expires_at', expires_at)
set_expiry(KEYS[1], expires_at, now)
redis.call('SADD', KEYS[2], ARGV[3])
return 1
)lua"));

// KEYS[1] lock:<name>; ARGV[1] owner, ARGV[2] ttl_ms. The owner extends
// its record to the server's clock plus ttl_ms whether or not it has
// lapsed; a record the server already dropped is gone, and the extension
// refused.
const RedisScript LOCK_EXTEND_SCRIPT(with_decimal(std::string(kLuaSetExpiry) + R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
local now = server_ms()
local expires_at = ms_after(now, ARGV[2])
redis.call('HSET', KEYS[1], 'expires_at', expires_at)
set_expiry(KEYS[1], expires_at, now)
return 1
)lua"));

// KEYS[1] lock:<name>, KEYS[2] locks:all; ARGV[1] owner, ARGV[2] the name.
const RedisScript LOCK_RELEASE_SCRIPT(R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
return 1
)lua");

// KEYS[1] locks:all, KEYS[2..] lock keys; ARGV[1..] their names, in the
// order of the keys. Deletes the records with expires_at at or before the
// server's clock and counts them; a record without expires_at stays; a
// name whose record the server already expired leaves the index uncounted.
const RedisScript LOCK_EXPIRE_SCRIPT(with_decimal(R"lua(
local now = server_ms()
local n = 0
for i = 2, #KEYS do
  local expires_at = redis.call('HGET', KEYS[i], 'expires_at')
  if expires_at then
    if dec_cmp(expires_at, now) <= 0 then
      redis.call('DEL', KEYS[i])
      redis.call('SREM', KEYS[1], ARGV[i - 1])
      n = n + 1
    end
  elseif redis.call('EXISTS', KEYS[i]) == 0 then
    redis.call('SREM', KEYS[1], ARGV[i - 1])
  end
end
return n
)lua"));

// KEYS[1] rate_limit:<key>; ARGV[1] now, ARGV[2] max_tokens, ARGV[3]
// refill_rate, ARGV[4] the caller's key text, ARGV[5] count.
const RedisScript TOKEN_BUCKET_SCRIPT(R"lua(
local now = tonumber(ARGV[1])
local max_tokens = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local count = tonumber(ARGV[5])
local tokens = max_tokens
local last = now
local stored = redis.call('GET', KEYS[1])
if stored then
  local bucket = cjson.decode(stored)
  tokens = tonumber(bucket.tokens)
  last = tonumber(bucket.last_refill)
end
local elapsed = now - last
if elapsed < 0 then elapsed = 0 end
tokens = math.min(max_tokens, tokens + rate * elapsed / 1000)
local acquired = 0
if tokens >= count then
  tokens = tokens - count
  acquired = 1
end
local function num(x) return string.format('%.17g', x) end
redis.call('SET', KEYS[1], '{"key":' .. cjson.encode(ARGV[4]) .. ',"tokens":' .. num(tokens) ..
  ',"max_tokens":' .. num(max_tokens) .. ',"refill_rate":' .. num(rate) .. ',"last_refill":' .. ARGV[1] .. '}')
return acquired
)lua");

// KEYS[1] dashboard:settings; ARGV[1] key, ARGV[2] "1" with an expected
// value, "0" for "must be unset", ARGV[3] the expected value, ARGV[4] the
// new value. A stored empty text is present.
const RedisScript SETTING_CAS_SCRIPT(R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if current ~= ARGV[3] then return 0 end
elseif current then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
)lua");

// Runs one of the scripts above that answer 0 or 1 (every lock, bucket and
// setting test-and-write is a single script run) on a pooled connection.
Result<bool> run_yes_no_script(const RedisStorage& store, const RedisScript& script,
                               std::span<const std::string> keys, std::span<const std::string> args) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->eval(script, keys, args);
  if (!reply) return fail_redis(reply.error());
  auto n = reply->as_int();
  if (!n) return fail_redis(n.error());
  return *n == 1;
}

// Pausing and resuming are one SADD or SREM (`command`) of the queue on its
// namespace's paused set.
Result<void> change_paused_set(const RedisStorage& store, std::string command, std::string_view queue_name,
                               const std::optional<std::string>& ns) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({std::move(command), store.keys().paused_queues_key(ns), std::string(queue_name)});
  if (!reply) return fail_redis(reply.error());
  return {};
}

// Lock names read per SSCAN page of "locks:all", and checked per script run.
constexpr const char* kLockReapPage = "100";

}  // namespace

// ---- Locks. ----

Result<bool> RedisStorage::acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  const std::vector<std::string> keys = {keys_.make_key({"lock", lock_name}), keys_.make_key({"locks", "all"})};
  const std::vector<std::string> args = {std::string(owner_id), format_i64_decimal(ttl_ms), std::string(lock_name)};
  return run_yes_no_script(*this, LOCK_ACQUIRE_SCRIPT, keys, args);
}

Result<bool> RedisStorage::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  const std::vector<std::string> keys = {keys_.make_key({"lock", lock_name})};
  const std::vector<std::string> args = {std::string(owner_id), format_i64_decimal(ttl_ms)};
  return run_yes_no_script(*this, LOCK_EXTEND_SCRIPT, keys, args);
}

Result<bool> RedisStorage::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  const std::vector<std::string> keys = {keys_.make_key({"lock", lock_name}), keys_.make_key({"locks", "all"})};
  const std::vector<std::string> args = {std::string(owner_id), std::string(lock_name)};
  return run_yes_no_script(*this, LOCK_RELEASE_SCRIPT, keys, args);
}

Result<std::optional<LockInfo>> RedisStorage::get_lock_info(std::string_view lock_name) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto fields = read_hash_pairs(*conn, keys_.make_key({"lock", lock_name}));
  if (!fields) return fail(std::move(fields.error()));
  if (fields->empty()) return std::optional<LockInfo>();
  LockInfo info{std::string(lock_name), "", 0, 0};
  for (auto& [field, value] : *fields) {
    if (field == "lock_name") info.lock_name = std::move(value);
    if (field == "owner_id") info.owner_id = std::move(value);
    if (field == "acquired_at") info.acquired_at = redis_ops::parse_i64(value).value_or(0);
    if (field == "expires_at") info.expires_at = redis_ops::parse_i64(value).value_or(0);
  }
  return std::optional<LockInfo>(std::move(info));
}

Result<uint64_t> RedisStorage::reap_expired_locks() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string index = keys_.make_key({"locks", "all"});
  uint64_t total = 0;
  auto walked = scan_pages(*conn, {"SSCAN", index, "", "COUNT", kLockReapPage},
                           [&](std::vector<std::string> names) -> Result<void> {
                             if (names.empty()) return {};
                             std::vector<std::string> keys = {index};
                             for (const std::string& name : names) keys.push_back(keys_.make_key({"lock", name}));
                             auto reaped = conn->eval(LOCK_EXPIRE_SCRIPT, keys, names);
                             if (!reaped) return fail_redis(reaped.error());
                             auto n = reaped->as_int();
                             if (!n) return fail_redis(n.error());
                             total += static_cast<uint64_t>(*n);
                             return {};
                           });
  if (!walked) return fail(std::move(walked.error()));
  return total;
}

// ---- Token buckets. ----

Result<bool> RedisStorage::take_tokens_at(std::string_view key, double max_tokens, double refill_rate, uint32_t cost,
                                          int64_t now) const {
  const std::vector<std::string> keys = {keys_.make_key({"rate_limit", key})};
  const std::vector<std::string> args = {format_i64_decimal(now), format_f64_text(max_tokens),
                                         format_f64_text(refill_rate), std::string(key), std::to_string(cost)};
  return run_yes_no_script(*this, TOKEN_BUCKET_SCRIPT, keys, args);
}

// ---- Circuit breakers. ----

Result<std::optional<CircuitBreakerState>> RedisStorage::get_circuit_breaker(std::string_view task_name) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({"GET", keys_.make_key({"cb", task_name})});
  if (!reply) return fail_redis(reply.error());
  auto doc = reply->as_opt_string();
  if (!doc) return fail_redis(doc.error());
  if (!*doc) return std::optional<CircuitBreakerState>();
  auto state = read_record<CircuitBreakerState>(**doc);
  if (!state) return fail(std::move(state.error()));
  return std::optional<CircuitBreakerState>(std::move(*state));
}

Result<std::vector<CircuitBreakerState>> RedisStorage::list_circuit_breakers() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto names = conn->command({"SMEMBERS", keys_.make_key({"cb", "all"})});
  if (!names) return fail_redis(names.error());
  std::vector<CircuitBreakerState> out;
  if (names->size() == 0) return out;
  std::vector<std::string> mget = {"MGET"};
  for (size_t i = 0; i < names->size(); ++i) mget.push_back(keys_.make_key({"cb", names->at(i).text()}));
  auto docs = conn->command(mget);
  if (!docs) return fail_redis(docs.error());
  for (size_t i = 0; i < docs->size(); ++i) {
    if (docs->at(i).is_nil()) continue;
    auto state = read_record<CircuitBreakerState>(docs->at(i).text());
    if (!state) return fail(std::move(state.error()));
    out.push_back(std::move(*state));
  }
  return out;
}

Result<void> RedisStorage::save_circuit_breaker(const CircuitBreakerState& state) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  // The whole record, as every store saves a breaker: an instant it does
  // not carry is left out of the document and reads back absent.
  const std::vector<RedisCommand> tx = {{"SET", keys_.make_key({"cb", state.task_name}), write_record(state)},
                                        {"SADD", keys_.make_key({"cb", "all"}), state.task_name}};
  auto exec = conn->transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return {};
}

// ---- Settings. ----

Result<std::vector<std::pair<std::string, std::string>>> RedisStorage::list_settings() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return read_hash_pairs(*conn, keys_.settings());
}

Result<bool> RedisStorage::delete_setting(std::string_view key) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({"HDEL", keys_.settings(), std::string(key)});
  if (!reply) return fail_redis(reply.error());
  auto n = reply->as_int();
  if (!n) return fail_redis(n.error());
  return *n > 0;
}

Result<bool> RedisStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                          std::string_view value) const {
  const std::vector<std::string> keys = {keys_.settings()};
  const std::vector<std::string> args = {std::string(key), expected ? "1" : "0", expected.value_or(""),
                                         std::string(value)};
  return run_yes_no_script(*this, SETTING_CAS_SCRIPT, keys, args);
}

// ---- Paused queues. ----

Result<void> RedisStorage::pause_queue(std::string_view queue_name, const std::optional<std::string>& ns) const {
  return change_paused_set(*this, "SADD", queue_name, ns);
}

Result<void> RedisStorage::resume_queue(std::string_view queue_name, const std::optional<std::string>& ns) const {
  return change_paused_set(*this, "SREM", queue_name, ns);
}

Result<std::vector<std::string>> RedisStorage::list_paused_queues(const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({"SMEMBERS", keys_.paused_queues_key(ns)});
  if (!reply) return fail_redis(reply.error());
  std::vector<std::string> out;
  for (size_t i = 0; i < reply->size(); ++i) out.emplace_back(reply->at(i).text());
  return out;
}

}  // namespace tarvon
