// Leased delivery of log topics on Redis.
//
// Each log subscription keeps a delivery map "pmdeliv:<topic>:<name>": per
// message id that it leased, "acked" (final), or the instant in ms until
// which the message is leased ("0" after a rejection), on the server's
// clock. A message is available to a lease when it has no value, or a
// value that is not "acked" and is either not a 64-bit decimal or at most
// the server's clock (TIME, read by the lease script, which also stamps the
// new lease ends with it: consumers whose own clocks disagree still agree
// on when a lease ends). The map counts no attempts.
//
// A lease is one script: it pages through the stream from its first entry,
// reads the values of the page's messages only (HMGET), and writes the new
// expiry of each available one, all atomically. So two consumers of one
// subscription never lease one message within its window, and an
// acknowledgement is never overwritten by a lease value. Acknowledgement
// and rejection are one script too (read the value, write the new one), so
// a rejection racing an acknowledgement never undoes it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/base/text_forms.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/topics/redis_subscriptions.h"
#include "core/storage/redis/topics/redis_topic_stream.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

// Stream entries read per page of a lease: several times the limit, since
// a lease passes over every message leased or acknowledged before it, and
// bounded so that a page's ids fit one HMGET call inside the script.
constexpr int64_t kLeasePageMin = 64;
constexpr int64_t kLeasePageMax = 500;

int64_t lease_page_entries(int64_t limit) {
  int64_t wide = 0;
  if (__builtin_mul_overflow(limit, int64_t{8}, &wide)) wide = kLeasePageMax;
  return std::clamp(wide, kLeasePageMin, kLeasePageMax);
}

constexpr std::string_view kLeaseBody = R"lua(
local function in_i64(s)
  if not dec_valid(s) then return false end
  local v = dec_norm(s)
  local digits = string.gsub(v, '^-', '')
  if #digits < 19 then return true end
  if #digits > 19 then return false end
  if string.sub(v, 1, 1) == '-' then return digits <= '9223372036854775808' end
  return digits <= '9223372036854775807'
end
local function available(v, now)
  if not v then return true end
  if v == 'acked' then return false end
  if not in_i64(v) then return true end
  return dec_cmp(v, now) <= 0
end
local limit = tonumber(ARGV[1])
local page_size = tonumber(ARGV[3])
local now = server_ms()
local lease_end = ms_after(now, ARGV[2])
local out = {}
local start = '-'
while #out < limit do
  local page = redis.call('XRANGE', KEYS[1], start, '+', 'COUNT', page_size)
  if #page == 0 then break end
  local ids = {}
  for i, e in ipairs(page) do ids[i] = e[1] end
  local states = redis.call('HMGET', KEYS[2], unpack(ids))
  for i, e in ipairs(page) do
    if #out >= limit then break end
    if available(states[i], now) then
      redis.call('HSET', KEYS[2], e[1], lease_end)
      out[#out + 1] = e
    end
  end
  if #page < page_size then break end
  start = '(' .. page[#page][1]
end
return out
)lua";

// KEYS 1 the stream, 2 the delivery map; ARGV 1 limit, 2 visibility_ms,
// 3 the page size. The leased entries, in stream order.
const RedisScript& lease_messages_script() { return joined_script<redis_ops::kLuaDecimal, kLeaseBody>(); }

// KEYS 1 the delivery map; ARGV 1 the message id, 2 the new value. 1 when
// written: the message was leased and is not acknowledged.
constexpr const char* kDeliveryStateLua = R"lua(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v or v == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
)lua";
const RedisScript& delivery_state_script() { return joined_script<kDeliveryStateLua>(); }

// The delivery value of the message set to `state` while it is leased and
// unacknowledged (set_delivery_state).
Result<bool> set_delivery_state(const RedisStorage& store, const std::string& topic, const std::string& name,
                                const std::string& message_id, std::string_view state) {
  if (auto fault = topic_names_fault(topic, name)) return fail(std::move(*fault));
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string keys[] = {TopicKeys(store.keys()).deliveries(topic, name)};
  const std::string args[] = {message_id, std::string(state)};
  auto n = eval_write_int(store, *conn, delivery_state_script(), keys, args);
  if (!n) return fail(std::move(n.error()));
  return *n == 1;
}

}  // namespace

Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(const std::string& topic,
                                                                     const std::string& subscription_name,
                                                                     int64_t limit,
                                                                     int64_t visibility_ms) const {
  return take_log_page(*this, topic, subscription_name, limit,
                       [&](RedisLease& conn, const SubEntry&) -> Result<std::vector<TopicMessage>> {
                         const TopicKeys tk(keys_);
                         const std::string keys[] = {tk.stream(topic), tk.deliveries(topic, subscription_name)};
                         const std::string args[] = {std::to_string(limit), format_i64_decimal(visibility_ms),
                                                     std::to_string(lease_page_entries(limit))};
                         auto leased = eval_write(*this, conn, lease_messages_script(), keys, args);
                         if (!leased) return fail(std::move(leased.error()));
                         return stream_entry_messages(topic, *leased);
                       });
}

Result<bool> RedisStorage::ack_message(const std::string& topic, const std::string& subscription_name,
                                       const std::string& message_id) const {
  return set_delivery_state(*this, topic, subscription_name, message_id, "acked");
}

Result<bool> RedisStorage::nack_message(const std::string& topic, const std::string& subscription_name,
                                        const std::string& message_id) const {
  return set_delivery_state(*this, topic, subscription_name, message_id, "0");
}

}  // namespace tarvon
