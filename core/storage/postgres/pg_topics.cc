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

// The lease reads its messages with the catalogue's locking select
// (sql::kPgTopicMessagesLeaseSelect): leases of one subscription run side by
// side on disjoint messages instead of waiting for each other, and a lease
// of another subscription of the same topic skips a locked message for that
// moment; the message stays available to its next lease.
//
// Each lease is written only while the message is still available on the
// latest committed delivery row (sql::kPgTopicDeliveriesLeaseUpsert). The
// select reads its snapshot from before a lease that committed meanwhile (or
// an ack that landed since): the message lock no longer blocks it then, and
// an unguarded write would hand the message out twice or turn an
// acknowledged delivery back into a lease.
Result<Messages> lease_skip_locked_tx(SqlSession& c, const std::string& topic, const std::string& subscription_name,
                                      int64_t limit, int64_t visibility_ms) {
  if (auto open = c.require_transaction("lease_skip_locked_tx"); !open) return fail(std::move(open.error()));
  // The server's clock, read once with the subscription: every lease end of
  // this step is stamped with it and every stored one judged by it.
  auto clock = sqlstore::log_subscription_clock(c, topic, subscription_name);
  if (!clock) return fail(std::move(clock.error()));
  if (!*clock) return Messages();
  const int64_t now = **clock;
  const sql::Rendered select = sql::pg_topic_messages_lease_select(topic, subscription_name, now, limit);
  Messages taken;
  auto read = c.query(SqlQuery{select.sql, select.binds}, [&](const db::RowView& row) -> Result<void> {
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
    const sql::Rendered upsert = sql::pg_topic_deliveries_lease_upsert(topic, subscription_name, m.id, lease_end, now);
    auto written = c.exec(SqlQuery{upsert.sql, upsert.binds});
    if (!written) return fail(std::move(written.error()));
    if (*written > 0) leased.push_back(std::move(m));
  }
  return leased;
}

}  // namespace

Result<Messages> PostgresStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                     int64_t limit, int64_t visibility_ms) const {
  if (limit < 1) return Messages();
  return with_immediate_transaction([&](SqlSession& c) {
    return lease_skip_locked_tx(c, topic, subscription_name, limit, visibility_ms);
  });
}

}  // namespace tarvon
