// The topic lease on PostgreSQL (the other topic operations are SqlStore's):
// one transaction that locks the messages it takes, skipping those a
// concurrent lease holds, and writes each lease only while the message is
// still available.
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/sql/catalog_topics.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/topics.h"

namespace tarvon {

using Messages = std::vector<TopicMessage>;

namespace {

// The messages the subscription may lease at $4, oldest first. Each row
// taken is locked, and rows a concurrent lease holds are skipped: leases of
// one subscription run side by side on disjoint messages instead of waiting
// for each other. The lock sits on the message row (a delivery row may not
// exist yet), so a lease of another subscription of the same topic skips it
// too for that moment; the message stays available to its next lease.
constexpr std::string_view kLeaseSelect =
    "SELECT topic_messages.id, topic_messages.topic, topic_messages.payload, topic_messages.metadata, "
    "topic_messages.notes, topic_messages.created_at, topic_messages.expires_at "
    "FROM topic_messages LEFT OUTER JOIN topic_deliveries ON (topic_deliveries.topic = topic_messages.topic "
    "AND topic_deliveries.subscription_name = $1 AND topic_deliveries.message_id = topic_messages.id) "
    "WHERE topic_messages.topic = $2 AND (topic_deliveries.message_id IS NULL OR "
    "(topic_deliveries.acked = $3 AND topic_deliveries.lease_expires_at <= $4)) "
    "ORDER BY topic_messages.id ASC LIMIT $5 FOR UPDATE OF topic_messages SKIP LOCKED";

// Writes the lease only while the message is still available on the latest
// committed delivery row. The select above reads its snapshot from before a
// lease that committed meanwhile (or an ack that landed since): the message
// lock no longer blocks it then, and an unguarded write would hand the
// message out twice or turn an acknowledged delivery back into a lease. No
// row written: the message is not this lease's.
constexpr std::string_view kLeaseUpsert =
    "INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, attempts, lease_expires_at, "
    "delivered_at) VALUES ($1, $2, $3, $4, 1, $5, $6) "
    "ON CONFLICT (topic, subscription_name, message_id) DO UPDATE SET acked = $4, "
    "attempts = topic_deliveries.attempts + 1, lease_expires_at = $5, delivered_at = $6 "
    "WHERE topic_deliveries.acked = $4 AND topic_deliveries.lease_expires_at <= $6";

Result<Messages> lease_skip_locked_tx(SqlSession& c, const std::string& topic, const std::string& subscription_name,
                                      int64_t limit, int64_t visibility_ms, int64_t now) {
  auto exists = sqlstore::any_row(c, sql::topic_subscriptions_log_exists_select(topic, subscription_name));
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return Messages();
  const std::vector<db::Bind> select_binds{db::Bind::text(subscription_name), db::Bind::text(topic),
                                           db::Bind::boolean(false), db::Bind::int64(now), db::Bind::int64(limit)};
  Messages taken;
  auto read = c.query(SqlQuery{kLeaseSelect, select_binds}, [&](const db::RowView& row) -> Result<void> {
    auto m = sqlstore::topic_message_from_row(row);
    if (!m) return fail(std::move(m.error()));
    taken.push_back(std::move(*m));
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  const int64_t lease_end = sat_add(now, visibility_ms);
  Messages leased;
  leased.reserve(taken.size());
  for (TopicMessage& m : taken) {
    const std::vector<db::Bind> binds{db::Bind::text(topic),    db::Bind::text(subscription_name),
                                      db::Bind::text(m.id),     db::Bind::boolean(false),
                                      db::Bind::int64(lease_end), db::Bind::int64(now)};
    auto written = c.exec(SqlQuery{kLeaseUpsert, binds});
    if (!written) return fail(std::move(written.error()));
    if (*written > 0) leased.push_back(std::move(m));
  }
  return leased;
}

}  // namespace

Result<Messages> PostgresStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                     int64_t limit, int64_t visibility_ms, int64_t now) const {
  if (limit < 1) return Messages();
  return with_immediate_transaction([&](SqlSession& c) {
    return lease_skip_locked_tx(c, topic, subscription_name, limit, visibility_ms, now);
  });
}

}  // namespace tarvon
