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
// on who holds a lock and until when. A lock's key carries no server
// expiry: as a row of the SQL stores, a lapsed record stays until it is
// taken over, released or reaped (reap_expired_locks, which a worker's
// upkeep runs), and until then its owner may extend it and hold it again.
// The scripts keep "locks:all", the names of the stored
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
#include "core/storage/redis/coord/redis_coord_scripts.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

// Runs one of the scripts that answer 0 or 1 (every lock, bucket and
// setting test-and-write is a single script run) on a pooled connection.
template <class Call>
Result<bool> run_yes_no_script(const RedisStorage& store, const Call& call) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = eval_call(*conn, call);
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
  return run_yes_no_script(*this, LockAcquireCall{.lock = keys_.make_key({"lock", lock_name}),
                                                  .locks_all = keys_.make_key({"locks", "all"}),
                                                  .owner = std::string(owner_id),
                                                  .ttl_ms = ttl_ms,
                                                  .name = std::string(lock_name)});
}

Result<bool> RedisStorage::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms) const {
  return run_yes_no_script(*this,
                           LockExtendCall{.lock = keys_.make_key({"lock", lock_name}),
                                          .owner = std::string(owner_id),
                                          .ttl_ms = ttl_ms});
}

Result<bool> RedisStorage::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  return run_yes_no_script(*this, LockReleaseCall{.lock = keys_.make_key({"lock", lock_name}),
                                                  .locks_all = keys_.make_key({"locks", "all"}),
                                                  .owner = std::string(owner_id),
                                                  .name = std::string(lock_name)});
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
                             LockExpireCall call{.locks_all = index, .locks = {}, .names = std::move(names)};
                             for (const std::string& name : call.names) {
                               call.locks.push_back(keys_.make_key({"lock", name}));
                             }
                             auto reaped = eval_call(*conn, call);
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
  return run_yes_no_script(*this, TokenBucketCall{.bucket = keys_.make_key({"rate_limit", key}),
                                                  .now = now,
                                                  .max_tokens = format_f64_text(max_tokens),
                                                  .refill_rate = format_f64_text(refill_rate),
                                                  .key = std::string(key),
                                                  .count = cost});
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
  return run_yes_no_script(*this,
                           SettingCasCall{.settings = keys_.settings(),
                                          .key = std::string(key),
                                          .expected = expected,
                                          .value = std::string(value)});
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
