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
#include "core/storage/redis/topics/redis_topic_scripts.h"
#include "core/storage/redis/topics/redis_topic_stream.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile lease_messages, delivery_state;
}  // namespace redis_lua

const StoreScript& LeaseMessagesCall::script() {
  return store_script<redis_lua::lease_messages>();
}

void LeaseMessagesCall::pack(ScriptArgs& out) const {
  out.key("stream", stream);
  out.key("deliveries", deliveries);
  out.arg("limit", limit);
  out.arg("visibility_ms", visibility_ms);
  out.arg("page_size", page_size);
}

const StoreScript& DeliveryStateCall::script() { return store_script<redis_lua::delivery_state>(); }

void DeliveryStateCall::pack(ScriptArgs& out) const {
  out.key("deliveries", deliveries);
  out.arg("message_id", message_id);
  out.arg("state", state);
}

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

// The delivery value of the message set to `state` while it is leased and
// unacknowledged (set_delivery_state).
Result<bool> set_delivery_state(const RedisStorage& store, const std::string& topic, const std::string& name,
                                const std::string& message_id, std::string_view state) {
  if (auto fault = topic_names_fault(topic, name)) return fail(std::move(*fault));
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const DeliveryStateCall call{.deliveries = TopicKeys(store.keys()).deliveries(topic, name),
                               .message_id = message_id,
                               .state = std::string(state)};
  auto n = eval_write_int(store, *conn, call);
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
                         const LeaseMessagesCall call{.stream = tk.stream(topic),
                                                      .deliveries = tk.deliveries(topic, subscription_name),
                                                      .limit = limit,
                                                      .visibility_ms = visibility_ms,
                                                      .page_size = lease_page_entries(limit)};
                         auto leased = eval_write(*this, conn, call);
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
