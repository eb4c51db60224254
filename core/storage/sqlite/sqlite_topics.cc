// The topic lease on SQLite (the other topic operations are SqlStore's):
// BEGIN IMMEDIATE behind the store's write gate, so two consumers leasing
// one subscription at once take turns instead of both reading the same
// available messages (or one failing with "database is locked" when its
// deferred read cannot be upgraded to a write).
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/sqlstore/topics.h"

namespace tarvon {

using Messages = std::vector<TopicMessage>;

Result<Messages> SqliteStorage::lease_topic_messages(const std::string& topic, const std::string& subscription_name,
                                                     int64_t limit, int64_t visibility_ms) const {
  if (limit < 1) return Messages();
  return with_immediate_transaction([&](PooledConn& c) {
    return sqlstore::lease_topic_messages_tx(c, topic, subscription_name, limit, visibility_ms);
  });
}

}  // namespace tarvon
