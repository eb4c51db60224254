/*
 * Runs the SQL behind topics, subscriptions and topic logs on a session the caller supplies,
 * turning rows into records and affected-row counts into yes or no. A log can be consumed in two
 * ways that keep separate state. Reading by cursor stores one position in the subscription's row,
 * which moves only when the cursor is acknowledged. Leasing stores one delivery row per message
 * and subscription, which acks and nacks then update; it needs an open transaction, since it
 * selects messages first and records their leases afterwards. The two statistics functions join
 * the results of several queries in memory, and a failing statement ends the call with its error.
 */
#include "core/storage/sqlstore/topics.h"

#include <map>
#include <utility>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/sql/catalog_dead_letter.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_records_rows.h"
#include "core/sql/catalog_topics.h"
#include "core/sql/catalog_topics_reap.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon::sqlstore {
namespace {

using Key = std::pair<std::string, std::string>;

// A fresh ephemeral subscription survives its first minute even when its
// owner has not sent a heartbeat yet.
constexpr int64_t kEphemeralGraceMs = 60000;

// Keeps three outcomes apart: a read error, a NULL column as an empty optional, and a present
// value, which may be an empty string.
Result<std::optional<std::string>> opt_text(const db::RowView& row, int i) {
  if (row.is_null(i)) return std::optional<std::string>();
  auto t = row.text_at(i);
  if (!t) return fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

Result<std::optional<int64_t>> opt_int64(const db::RowView& row, int i) {
  if (row.is_null(i)) return std::optional<int64_t>();
  auto v = row.int64_at(i);
  if (!v) return fail(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

// A row of topic_messages_select_columns, read as the message.
Result<TopicMessage> message_from_row(const db::RowView& row) {
  // Checked before a field is read, so a select that brings too few columns ends in a storage
  // error. Extra columns are accepted.
  if (row.column_count() < static_cast<int>(sql::topic_messages_columns.size())) {
    return fail(CoreError::storage("topic message row has too few columns"));
  }
  TopicMessage m;
  if (auto r = sql::read_record_row(row, m, topic_message_fields, sql::topic_messages_columns); !r) {
    return fail(std::move(r.error()));
  }
  return m;
}

Result<DeclaredTopic> declared_from_row(const db::RowView& row) {
  auto entry = sql::topic_entry_from_row(row);
  if (!entry) return fail(std::move(entry.error()));
  return declared_topic(std::move(entry->first), entry->second);
}

Result<std::vector<TopicMessage>> query_messages(SqlSession& s, const sql::Statement& st) {
  return select_rows<TopicMessage>(s, st, message_from_row);
}

// now - oldest, 0 when that is not positive.
int64_t age_at(int64_t now, int64_t oldest) {
  // With now at 5000, an oldest stamp of 4200 gives 800, while a stamp of 7000 gives 0. Stamps can
  // lie ahead of the reader's clock when another machine wrote them.
  const int64_t age = sat_sub(now, oldest);
  return age > 0 ? age : 0;
}

// (topic, subscription) and the columns after them of a grouped row.
Result<Key> key_of(const db::RowView& row) {
  // The grouped statistics queries must put the topic in column 0 and the subscription in column
  // 1, with their own values from column 2 on. Neither column gets a NULL test here, unlike the
  // optional readers above.
  auto topic = row.text_at(0);
  if (!topic) return fail(std::move(topic.error()));
  auto name = row.text_at(1);
  if (!name) return fail(std::move(name.error()));
  return Key{std::move(*topic), std::move(*name)};
}

}  // namespace

// Gives code outside this unit the same row reader, including its column count check.
Result<TopicMessage> topic_message_from_row(const db::RowView& row) { return message_from_row(row); }

Result<void> check_topic_declaration(TopicMode mode, std::optional<int64_t> retention_ms) {
  if (mode != TopicMode::Log) {
    // The mode by its name, as the caller wrote it in code.
    return fail(CoreError::config("only \"log\" topics are declarable, got Fanout"));
  }
  // A missing retention passes, and so does 0; the first refused value is -1.
  if (retention_ms && *retention_ms < 0) return fail(CoreError::config("topic retention_ms must be non-negative"));
  return {};
}

Result<void> declare_topic(SqlSession& s, const std::string& name, std::optional<int64_t> retention_ms,
                           int64_t now) {
  // An upsert, so declaring an existing name again is not a duplicate-key error. The mode is fixed
  // here and the retention is not checked again, so callers must run check_topic_declaration
  // first.
  auto done = exec(s, sql::topics_upsert_on_name(name, TopicEntry{sql::kLogMode, retention_ms, now}));
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<std::optional<DeclaredTopic>> get_topic(SqlSession& s, const std::string& name) {
  auto rows = select_rows<DeclaredTopic>(s, sql::topics_by_name_select(name), declared_from_row);
  if (!rows) return fail(std::move(rows.error()));
  // An unknown topic is a success with an empty optional, not an error, so callers have to test
  // both levels.
  if (rows->empty()) return std::optional<DeclaredTopic>();
  return std::optional<DeclaredTopic>(std::move(rows->front()));
}

Result<std::vector<DeclaredTopic>> list_declared_topics(SqlSession& s) {
  return select_rows<DeclaredTopic>(s, sql::topics_list_select(), declared_from_row);
}

Result<void> register_subscription(SqlSession& s, const SubscriptionRegistration& reg) {
  const SubEntry row = sub_entry_of(reg);
  // Registering the same subscription again takes the conflict path of the upsert, which lets a
  // worker repeat its registrations at each start.
  auto done = exec(s, sql::topic_subscriptions_upsert_on_subscription(row));
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<bool> unsubscribe(SqlSession& s, const std::string& topic, const std::string& subscription_name) {
  auto n = exec(s, sql::topic_subscriptions_delete(topic, subscription_name));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool> set_subscription_active(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                                     bool active) {
  auto n = exec(s, sql::topic_subscriptions_active_update(topic, subscription_name, active));
  if (!n) return fail(std::move(n.error()));
  // False when the update touched no row, as for a subscription that does not exist; the call does
  // not create one.
  return *n > 0;
}

Result<std::vector<SubEntry>> list_subscriptions(SqlSession& s) {
  return select_rows<SubEntry>(s, sql::topic_subscriptions_list_select(), sql::sub_entry_from_row);
}

Result<std::vector<SubEntry>> list_active_subscriptions(SqlSession& s, const std::string& topic) {
  return select_rows<SubEntry>(s, sql::topic_subscriptions_active_select(topic), sql::sub_entry_from_row);
}

Result<uint64_t> reap_ephemeral_subscriptions(SqlSession& s, const std::vector<std::string>& live_worker_ids,
                                              int64_t now) {
  // The second argument is the cutoff for the grace period: with now at 1000000 it is 940000, so a
  // subscription registered at 950000 is still within its first minute.
  auto n = exec(s, sql::topic_subscriptions_ephemeral_reap_delete(live_worker_ids, sat_sub(now, kEphemeralGraceMs)));
  if (!n) return fail(std::move(n.error()));
  return static_cast<uint64_t>(*n);
}

Result<TopicMessage> append_topic_message(SqlSession& s, const NewTopicMessage& message, int64_t now) {
  // The id is built from the same now that is stored as the message's time. A version 7 UUID
  // starts with its millisecond timestamp, so ids from later milliseconds sort later, which suits
  // a cursor that is itself a message id.
  TopicMessage m{new_uuid7_at(now), message.topic,      message.payload, message.metadata,
                 message.notes,     now,                message.expires_at};
  auto done = exec(s, sql::topic_messages_insert(m));
  if (!done) return fail(std::move(done.error()));
  // Returns the record as built here rather than reading it back, so the caller learns the
  // generated id without a second query.
  return m;
}

Result<std::vector<TopicMessage>> read_topic_messages(SqlSession& s, const std::string& topic,
                                                      const std::string& subscription_name, int64_t limit) {
  if (limit < 1) return std::vector<TopicMessage>();
  // Kept apart from the cursor because an empty cursor has two causes. Without a row the
  // subscription is unknown and the result is empty; with a row whose cursor is NULL, found is
  // true and the message query still runs, with no position to start after.
  bool found = false;
  std::optional<std::string> cursor;
  auto read = query(s, sql::topic_subscriptions_cursor_select(topic, subscription_name),
                    [&](const db::RowView& row) -> Result<void> {
                      auto c = opt_text(row, 0);
                      if (!c) return fail(std::move(c.error()));
                      found = true;
                      cursor = std::move(*c);
                      return {};
                    });
  if (!read) return fail(std::move(read.error()));
  if (!found) return std::vector<TopicMessage>();
  return query_messages(s, sql::topic_messages_after_cursor_select(topic, std::move(cursor), limit));
}

Result<bool> ack_topic_cursor(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                              const std::string& message_id) {
  // Stores the given id as the subscription's position. Later reads start after it, so one call
  // settles this message and those before it, where ack_message settles a single one.
  auto n = exec(s, sql::topic_subscriptions_cursor_update(topic, subscription_name, message_id));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<std::optional<int64_t>> log_subscription_clock(SqlSession& s, const std::string& topic,
                                                      const std::string& subscription_name) {
  // Stays empty when the query yields no row, which is how the lease learns that there is no
  // matching subscription. The time is taken from column 1 of the result and not from this
  // process's clock.
  std::optional<int64_t> now;
  auto r = query(s, sql::topic_subscriptions_log_clock_select(topic, subscription_name),
                 [&now](const sql::RowView& row) -> Result<void> {
                   auto ms = row.int64_at(1);
                   if (!ms) return fail(std::move(ms.error()));
                   now = *ms;
                   return {};
                 });
  if (!r) return fail(std::move(r.error()));
  return now;
}

Result<std::vector<TopicMessage>> lease_topic_messages_tx(SqlSession& s, const std::string& topic,
                                                          const std::string& subscription_name, int64_t limit,
                                                          int64_t visibility_ms) {
  // The lease rows are written one by one, so a failure midway must be undone as a whole by the
  // caller's rollback. The test comes before the limit check, so a call outside a transaction
  // fails even with a limit of 0.
  if (auto open = s.require_transaction("lease_topic_messages_tx"); !open) return fail(std::move(open.error()));
  if (limit < 1) return std::vector<TopicMessage>();
  auto clock = log_subscription_clock(s, topic, subscription_name);
  if (!clock) return fail(std::move(clock.error()));
  // The outer result carries errors and the inner optional a missing subscription; the latter
  // leases nothing and is no error.
  if (!*clock) return std::vector<TopicMessage>();
  const int64_t now = **clock;
  // The same now selects the messages and, below, dates their leases, so both steps judge time by
  // one clock reading.
  auto taken = query_messages(s, sql::topic_messages_lease_select(topic, subscription_name, now, limit));
  if (!taken) return fail(std::move(taken.error()));
  // The whole batch shares one end: a now of 10000 and a visibility of 30000 give 40000 for each
  // message taken.
  const int64_t lease_end = sat_add(now, visibility_ms);
  for (const TopicMessage& m : *taken) {
    sql::TopicDeliveriesInsertRow row{topic, subscription_name, m.id, false, 1, lease_end, now};
    // A message that was leased before already has a delivery row, so a plain insert would collide
    // on redelivery. The upsert covers both the first lease and later ones.
    auto done = exec(s, sql::topic_deliveries_upsert_on_delivery(row, 1));
    if (!done) return fail(std::move(done.error()));
  }
  return taken;
}

Result<bool> ack_message(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id) {
  // An update and not an upsert: a message without a delivery row for this subscription gives
  // false, and no row is created for it.
  auto n = exec(s, sql::topic_deliveries_ack_update(topic, subscription_name, message_id));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool> nack_message(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id) {
  // Works on the delivery row the lease wrote, so it too gives false when the message was never
  // leased to this subscription.
  auto n = exec(s, sql::topic_deliveries_nack_update(topic, subscription_name, message_id));
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<std::vector<TopicLogStat>> topic_log_stats(SqlSession& s, int64_t now) {
  // Filled completely before the backlog queries start, so no query runs inside another's row
  // callback on the same session. The cost is one statement per subscription on top of the first:
  // 20 subscriptions take 21.
  std::vector<TopicLogStat> stats;
  auto positions = query(s, sql::topic_subscriptions_log_positions_select(),
                         [&](const db::RowView& row) -> Result<void> {
                           auto key = key_of(row);
                           if (!key) return fail(std::move(key.error()));
                           auto cursor = opt_text(row, 2);
                           if (!cursor) return fail(std::move(cursor.error()));
                           TopicLogStat st;
                           st.topic = std::move(key->first);
                           st.subscription = std::move(key->second);
                           st.cursor = std::move(*cursor);
                           stats.push_back(std::move(st));
                           return {};
                         });
  if (!positions) return fail(std::move(positions.error()));
  for (TopicLogStat& st : stats) {
    // The callback writes through st, a reference into the vector, so the vector must not grow
    // during this loop. A NULL cursor is handed on as an empty optional.
    auto backlog = query(s, sql::topic_messages_backlog_select(st.topic, st.cursor),
                         [&](const db::RowView& row) -> Result<void> {
                           auto count = row.int64_at(0);
                           if (!count) return fail(std::move(count.error()));
                           st.lag = *count;
                           auto oldest = opt_int64(row, 1);
                           if (!oldest) return fail(std::move(oldest.error()));
                           // With no messages waiting there is no oldest time, and the age keeps
                           // its default instead of being computed from nothing.
                           if (*oldest) st.oldest_unacked_age_ms = age_at(now, **oldest);
                           return {};
                         });
    if (!backlog) return fail(std::move(backlog.error()));
  }
  return stats;
}

Result<std::vector<TopicBacklogStat>> topic_backlog_stats(SqlSession& s, int64_t now) {
  auto subs = list_subscriptions(s);
  if (!subs) return fail(std::move(subs.error()));
  std::map<Key, TopicBacklogStat> by_key;
  // Remembers the order of list_subscriptions, because the map iterates sorted by topic and name.
  std::vector<Key> order;
  for (SubEntry& sub : *subs) {
    // Copies both strings before the lines below move them out of sub; building the key later
    // would read moved-from values.
    Key key{sub.topic, sub.subscription_name};
    TopicBacklogStat st;
    st.topic = std::move(sub.topic);
    st.subscription = std::move(sub.subscription_name);
    st.task_name = std::move(sub.task_name);
    st.queue = std::move(sub.queue);
    st.active = sub.active;
    st.durable = sub.durable;
    // The key joins the order only when the map took the entry. A repeated pair would otherwise be
    // listed twice, and the final loop would move the same entry out a second time.
    if (by_key.emplace(key, std::move(st)).second) order.push_back(std::move(key));
  }
  // Rows of a pair that names no subscription are ignored.
  auto entry = [&](const Key& key) -> TopicBacklogStat* {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : &it->second;
  };
  auto statuses = query(s, sql::jobs_subscription_status_counts_select(), [&](const db::RowView& row) -> Result<void> {
    auto key = key_of(row);
    if (!key) return fail(std::move(key.error()));
    auto status = row.int64_at(2);
    if (!status) return fail(std::move(status.error()));
    auto count = row.int64_at(3);
    if (!count) return fail(std::move(count.error()));
    if (TopicBacklogStat* st = entry(*key)) {
      // Rows with another status are skipped, and a status without a row leaves its count at the
      // default. A pair with a Pending row of 4 and a Running row of 1 ends with pending 4 and
      // running 1.
      if (*status == static_cast<int64_t>(JobStatus::Pending)) st->pending = *count;
      if (*status == static_cast<int64_t>(JobStatus::Running)) st->running = *count;
    }
    return {};
  });
  if (!statuses) return fail(std::move(statuses.error()));
  auto oldest = query(s, sql::jobs_subscription_oldest_select(), [&](const db::RowView& row) -> Result<void> {
    auto key = key_of(row);
    if (!key) return fail(std::move(key.error()));
    auto min = opt_int64(row, 2);
    if (!min) return fail(std::move(min.error()));
    // The age is set only when the pair is a known subscription and the time is not NULL, so an
    // entry without it has no oldest job to report.
    if (TopicBacklogStat* st = entry(*key); st != nullptr && *min) st->oldest_pending_age_ms = age_at(now, **min);
    return {};
  });
  if (!oldest) return fail(std::move(oldest.error()));
  // Dead counts come from a query of their own with no status column, so the count sits in column
  // 2 here and not in column 3 as above.
  auto dead = query(s, sql::dead_letter_subscription_counts_select(), [&](const db::RowView& row) -> Result<void> {
    auto key = key_of(row);
    if (!key) return fail(std::move(key.error()));
    auto count = row.int64_at(2);
    if (!count) return fail(std::move(count.error()));
    if (TopicBacklogStat* st = entry(*key)) st->dead = *count;
    return {};
  });
  if (!dead) return fail(std::move(dead.error()));
  std::vector<TopicBacklogStat> out;
  out.reserve(order.size());
  // The lookup cannot miss, since each key in the order was recorded together with its map entry.
  // The entries are moved out, so the map must not be used after this loop.
  for (const Key& key : order) out.push_back(std::move(by_key.at(key)));
  return out;
}

}  // namespace tarvon::sqlstore
