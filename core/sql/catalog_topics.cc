/*
 * Builds the statements for topics, their subscriptions, messages and per-subscription deliveries.
 * Two ways of consuming show in them: leasing, where delivery rows record what is acked or held,
 * and the log mode, where a subscription keeps a cursor and reads the messages whose id is
 * greater. Both take messages in id order, so ids must sort in the order the messages are to be
 * read. Most statements are built from expressions; the two pg_ functions pair a fixed PostgreSQL
 * text with binds in its marker order.
 */
#include "core/sql/catalog_topics.h"
#include "core/sql/insert_rows.h"

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/filtered_select.h"
#include "core/sql/orderings.h"

namespace tarvon::sql {

namespace {

namespace ts = col::topic_subscriptions;
namespace tp = col::topics;
namespace tm = col::topic_messages;
namespace td = col::topic_deliveries;

// Every subscription in log mode, whatever its topic and whether active or not; the callers differ
// only in the columns they ask for.
Select log_subscriptions(std::vector<Expr> columns) {
  return select_from(Table::topic_subscriptions, std::move(columns), eq(ts::mode, Bind::text(kLogMode)));
}

// Gives no row when the subscription exists but is not in log mode, so callers cannot pick up the
// cursor of another kind.
Select one_log_subscription(std::vector<Expr> columns, std::string topic, std::string subscription_name) {
  return select_from(Table::topic_subscriptions, std::move(columns),
                     log_subscription_match(std::move(topic), std::move(subscription_name)), 1);
}

// (topic = ?) AND (id > cursor) when there is a cursor.
FilteredSelect messages_after(std::vector<Expr> columns, std::string topic, std::optional<std::string> cursor) {
  FilteredSelect q(Table::topic_messages, std::move(columns));
  q.where(eq(tm::topic, Bind::text(std::move(topic))));
  if (cursor) q.where(gt(tm::id, Bind::text(std::move(*cursor))));
  return q;
}

}  // namespace

std::vector<Expr> topic_subscriptions_select_columns() { return record_select_list(topic_subscriptions_columns); }

std::vector<Expr> topic_subscriptions_topic_name_columns() { return {ref(ts::topic), ref(ts::subscription_name)}; }

std::vector<Expr> topic_subscriptions_topic_cursor_columns() { return {ref(ts::topic), ref(ts::cursor)}; }

std::vector<Expr> topic_subscriptions_topic_name_cursor_columns() {
  return {ref(ts::topic), ref(ts::subscription_name), ref(ts::cursor)};
}

std::vector<Expr> topics_select_columns() { return record_select_list(topics_columns); }

// The mode is part of the match, so a statement that uses it as its condition leaves subscriptions
// of other modes alone.
Expr log_subscription_match(std::string topic, std::string subscription_name) {
  return and_chain({eq(ts::topic, Bind::text(std::move(topic))),
                    eq(ts::subscription_name, Bind::text(std::move(subscription_name))),
                    eq(ts::mode, Bind::text(kLogMode))});
}

Select topic_subscriptions_list_select() {
  return select_from(Table::topic_subscriptions, topic_subscriptions_select_columns());
}

Select topic_subscriptions_active_select(std::string topic) {
  Select s = select_from(Table::topic_subscriptions, topic_subscriptions_select_columns());
  s.where = and_(eq(ts::topic, Bind::text(std::move(topic))), eq(ts::active, Bind::boolean(true)));
  s.order_by = topic_subscriptions_created_at_name_asc_order();
  return s;
}

Select topic_subscriptions_cursor_select(std::string topic, std::string subscription_name) {
  return one_log_subscription({ref(ts::cursor)}, std::move(topic), std::move(subscription_name));
}

// Selects the name beside the clock expression, so the reading comes back only if the log
// subscription exists; no row means there is none.
Select topic_subscriptions_log_clock_select(std::string topic, std::string subscription_name) {
  return one_log_subscription({ref(ts::subscription_name), store_now_ms()}, std::move(topic),
                              std::move(subscription_name));
}

Select topic_subscriptions_log_positions_select() {
  return log_subscriptions(topic_subscriptions_topic_name_cursor_columns());
}

Select topic_subscriptions_log_names_select() { return log_subscriptions(topic_subscriptions_topic_name_columns()); }

Select topic_subscriptions_log_cursors_select() {
  return log_subscriptions(topic_subscriptions_topic_cursor_columns());
}

Select topics_list_select() { return select_from(Table::topics, topics_select_columns()); }

Select topics_by_name_select(std::string name) {
  return select_from(Table::topics, topics_select_columns(), eq(tp::name, Bind::text(std::move(name))), 1);
}

std::vector<Expr> topic_messages_select_columns() { return record_select_list(topic_messages_columns); }

// Both are aggregates without a GROUP BY, so a topic with no matching messages still gives one
// row, with a count of 0.
std::vector<Expr> topic_messages_backlog_columns() { return {count_star(), topic_messages_min_created_at()}; }

// The subscription name belongs in the join condition. Tested in WHERE, it would discard messages
// that have no delivery row for this subscription, and those are the ones the lease select
// recognises by a NULL message_id.
Join topic_messages_join_deliveries_on(std::string subscription_name) {
  return Join{Table::topic_messages, Table::topic_deliveries,
              and_chain({eq(td::topic, tm::topic),
                         eq(td::subscription_name, Bind::text(std::move(subscription_name))),
                         eq(td::message_id, tm::id)})};
}

// A message is available if this subscription has no delivery row for it, or if its delivery is
// unacked and the lease has run out. The bound is inclusive: a lease ending at 1000 can be taken
// again when now_ms is 1000, but not at 999. Acked deliveries never qualify.
Select topic_messages_lease_select(std::string topic, std::string subscription_name, int64_t now_ms,
                                   int64_t limit) {
  Select s = select_from(Table::topic_messages, topic_messages_select_columns());
  s.join = topic_messages_join_deliveries_on(std::move(subscription_name));
  const Expr lease_ran_out = and_(eq(td::acked, Bind::boolean(false)), le(td::lease_expires_at, Bind::int64(now_ms)));
  s.where = and_(eq(tm::topic, Bind::text(std::move(topic))), or_(is_null(td::message_id), lease_ran_out));
  s.order_by = topic_messages_id_asc_order();
  s.limit = limit;
  return s;
}

// The cursor itself is excluded, so passing the last id read continues with the next one; without
// a cursor reading starts at the topic's lowest id.
Select topic_messages_after_cursor_select(std::string topic, std::optional<std::string> cursor, int64_t limit) {
  FilteredSelect q = messages_after(topic_messages_select_columns(), std::move(topic), std::move(cursor));
  q.order_by(topic_messages_id_asc_order()).limit(limit);
  return q.statement();
}

// Counts what lies after the cursor, or the whole topic when there is none.
Select topic_messages_backlog_select(std::string topic, std::optional<std::string> cursor) {
  FilteredSelect q = messages_after(topic_messages_backlog_columns(), std::move(topic), std::move(cursor));
  q.limit(1);
  return q.statement();
}

Select topic_messages_oldest_ids_select(std::string topic, int64_t limit) {
  Select s = select_from(Table::topic_messages, {ref(tm::id)});
  s.where = eq(tm::topic, Bind::text(std::move(topic)));
  s.order_by = topic_messages_id_asc_order();
  s.limit = limit;
  return s;
}

// Includes upto_id itself. There is no ORDER BY, so when more than `limit` ids match, which of
// them come back is not fixed.
Select topic_messages_ids_upto_select(std::string topic, std::string upto_id, int64_t limit) {
  return select_from(Table::topic_messages, {ref(tm::id)},
                     and_(eq(tm::topic, Bind::text(std::move(topic))), le(tm::id, Bind::text(std::move(upto_id)))),
                     limit);
}

// A message expires at its instant, not after it: expires_at 1000 is taken when now_ms is 1000.
// Messages without an expiry are left out.
Select topic_messages_expired_ids_select(int64_t now_ms, int64_t limit) {
  return select_from(Table::topic_messages, {ref(tm::id)},
                     and_(is_not_null(tm::expires_at), le(tm::expires_at, Bind::int64(now_ms))), limit);
}

std::vector<Expr> topic_deliveries_message_count_columns() { return {ref(td::message_id), count_star()}; }

std::vector<Expr> topic_deliveries_subscription_columns() { return {ref(td::topic), ref(td::subscription_name)}; }

// One row per message that has at least one delivery with the given acked flag. A message with
// none has no row rather than a count of 0, so the reader must treat a missing id as zero.
Select topic_deliveries_acked_counts_select(std::string topic, IdList message_ids, bool acked) {
  Select s = select_from(Table::topic_deliveries, topic_deliveries_message_count_columns());
  s.where = and_chain({eq(td::topic, Bind::text(std::move(topic))),
                       topic_deliveries_message_id_in_predicate(std::move(message_ids)),
                       eq(td::acked, Bind::boolean(acked))});
  s.group_by = {ref(td::message_id)};
  return s;
}

// DISTINCT folds the many deliveries of a subscription into one pair.
Select topic_deliveries_subscription_pairs_select() {
  Select s = select_from(Table::topic_deliveries, topic_deliveries_subscription_columns());
  s.distinct = true;
  return s;
}

Rendered pg_topic_messages_lease_select(std::string topic, std::string subscription_name, int64_t now_ms,
                                        int64_t limit) {
  Rendered r;
  r.sql = std::string(kPgTopicMessagesLeaseSelect);
  // The order is that of the markers in the text, not of the parameters: the subscription name
  // comes before the topic. The false is compared with the acked flag.
  r.binds = {Bind::text(std::move(subscription_name)), Bind::text(std::move(topic)), Bind::boolean(false),
             Bind::int64(now_ms), Bind::int64(limit)};
  return r;
}

Rendered pg_topic_deliveries_lease_upsert(std::string topic, std::string subscription_name, std::string message_id,
                                          int64_t lease_end_ms, int64_t now_ms) {
  Rendered r;
  r.sql = std::string(kPgTopicDeliveriesLeaseUpsert);
  // Here the topic comes first, and the end of the lease precedes the current time. Both are int64
  // instants, so swapping them would raise no type error.
  r.binds = {Bind::text(std::move(topic)),      Bind::text(std::move(subscription_name)),
             Bind::text(std::move(message_id)), Bind::boolean(false),
             Bind::int64(lease_end_ms),         Bind::int64(now_ms)};
  return r;
}

}  // namespace tarvon::sql
