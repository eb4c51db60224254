// Topics, subscriptions and the message log of log topics, written once
// over the session seam for the SQL stores.
//
// Each function runs its statements on the session it is given, in
// autocommit or inside the caller's transaction; none opens a transaction
// itself. The one operation that must be atomic over several statements,
// the lease, is lease_topic_messages_tx: its caller opens the write
// transaction the way its database takes a writer and commits it. The body
// reads the available messages and then writes their deliveries, so that
// transaction must keep a second lease of the same subscription from
// reading before the first commits: SQLite's BEGIN IMMEDIATE takes the
// database's write lock up front (and two leases serialise instead of one
// failing on a lock upgrade). PostgreSQL, whose transactions do not
// serialise writers, leases with statements of its own instead
// (postgres/pg_topics.cc): it locks the messages it takes, skipping those a
// concurrent lease holds, and writes a lease only while the message is
// still available.
//
// Message ids come from new_uuid7_at: strictly increasing inside a process,
// so a message appended later never sorts before one a consumer already
// acknowledged. Ids and cursors are compared as text.
//
// Not thread-safe: one thread uses a session at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"
#include "core/records/topic.h"
#include "core/storage/topic_records.h"
#include "core/storage/topic_rows.h"

namespace tarvon::sqlstore {

// Only log topics are declarable, with a retention that is not negative:
// CoreError::Config otherwise. Runs before any connection is taken.
Result<void> check_topic_declaration(TopicMode mode, std::optional<int64_t> retention_ms);
// Inserts the log topic, or keeps its created_at and overwrites its
// retention (NULL when none is given).
Result<void> declare_topic(SqlSession& s, const std::string& name, std::optional<int64_t> retention_ms, int64_t now);
Result<std::optional<DeclaredTopic>> get_topic(SqlSession& s, const std::string& name);
Result<std::vector<DeclaredTopic>> list_declared_topics(SqlSession& s);

// Inserts, or updates every field but active, created_at and cursor.
Result<void> register_subscription(SqlSession& s, const SubscriptionRegistration& reg);
Result<bool> unsubscribe(SqlSession& s, const std::string& topic, const std::string& subscription_name);
Result<bool> set_subscription_active(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                                     bool active);
Result<std::vector<SubEntry>> list_subscriptions(SqlSession& s);
// Active ones of the topic, created_at then name ascending.
Result<std::vector<SubEntry>> list_active_subscriptions(SqlSession& s, const std::string& topic);
// Ephemeral subscriptions (not durable, owned) whose owner is none of
// `live_worker_ids` and that were created more than 60000 ms before `now`.
Result<uint64_t> reap_ephemeral_subscriptions(SqlSession& s, const std::vector<std::string>& live_worker_ids,
                                              int64_t now);

// A row of the message columns in table order (id, topic, payload, metadata,
// notes, created_at, expires_at), for a store that writes its own select.
Result<TopicMessage> topic_message_from_row(const db::RowView& row);

// Appends with a new id and created_at = now; the message as written.
Result<TopicMessage> append_topic_message(SqlSession& s, const NewTopicMessage& message, int64_t now);
// Up to `limit` messages after the log subscription's cursor, oldest first;
// empty for a subscription that is not a log subscription.
Result<std::vector<TopicMessage>> read_topic_messages(SqlSession& s, const std::string& topic,
                                                      const std::string& subscription_name, int64_t limit);
// Moves the cursor to `message_id` when that lies after it; true when moved.
Result<bool> ack_topic_cursor(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                              const std::string& message_id);
// The store's clock now when `subscription_name` is a log subscription of
// `topic`, else none: one statement (topic_subscriptions_log_clock_select).
Result<std::optional<int64_t>> log_subscription_clock(SqlSession& s, const std::string& topic,
                                                      const std::string& subscription_name);
// Inside the caller's write transaction: takes up to `limit` messages the
// log subscription may lease now (no delivery row, or an unacknowledged one
// whose lease ended at or before now), oldest first, and leases each until
// now + visibility_ms (saturating), counting one more attempt; now is the
// store's clock, read once (log_subscription_clock). Empty for a
// subscription that is not a log subscription, or a limit below 1.
Result<std::vector<TopicMessage>> lease_topic_messages_tx(SqlSession& s, const std::string& topic,
                                                          const std::string& subscription_name, int64_t limit,
                                                          int64_t visibility_ms);
// Marks a leased, unacknowledged delivery acknowledged; true when one was.
Result<bool> ack_message(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                         const std::string& message_id);
// Ends an unacknowledged lease at once; true when one was ended.
Result<bool> nack_message(SqlSession& s, const std::string& topic, const std::string& subscription_name,
                          const std::string& message_id);

// One entry per log subscription: its cursor, the messages after it and the
// age of the oldest of them at `now`.
Result<std::vector<TopicLogStat>> topic_log_stats(SqlSession& s, int64_t now);
// One entry per subscription: its pending and running jobs, dead letters
// and the age of its oldest pending job at `now`. Four statements, merged.
Result<std::vector<TopicBacklogStat>> topic_backlog_stats(SqlSession& s, int64_t now);

}  // namespace tarvon::sqlstore
