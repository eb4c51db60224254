// VeZadad methods over the message log of log topics: reading and advancing
// a cursor (read_topic_messages, ack_topic_cursor), leasing with a
// visibility window (lease_topic_messages, ack_message, nack_message), and
// the two snapshots (topic_backlog_stats, topic_log_stats).
//
// Limits and windows go to the store unchanged (a limit below 1 reads as
// empty there). Every method releases the interpreter lock around its
// storage call. A lease is timed by the store's clock, not this process's.
#include <string>
#include <vector>

#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/topics_support.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Positions here are the indexes used with extract in the methods below. No argument in this group
// is optional: the count in each Signature equals the length of its name array.
constexpr const char* kReadNames[] = {"topic", "subscription_name", "limit"};
const Signature kReadTopicMessages{"VeZadad.read_topic_messages()", kReadNames, 3};
constexpr const char* kCursorNames[] = {"topic", "subscription_name", "cursor"};
const Signature kAckTopicCursor{"VeZadad.ack_topic_cursor()", kCursorNames, 3};
constexpr const char* kLeaseNames[] = {"topic", "subscription_name", "limit", "visibility_ms"};
const Signature kLeaseTopicMessages{"VeZadad.lease_topic_messages()", kLeaseNames, 4};
// Shared by ack_message and nack_message, which run the same template and so must keep the same
// argument positions.
constexpr const char* kMessageNames[] = {"topic", "subscription_name", "message_id"};
const Signature kAckMessage{"VeZadad.ack_message()", kMessageNames, 3};
const Signature kNackMessage{"VeZadad.nack_message()", kMessageNames, 3};
const Signature kTopicBacklogStats{"VeZadad.topic_backlog_stats()", {}, 0};
const Signature kTopicLogStats{"VeZadad.topic_log_stats()", {}, 0};

// Used for both reading and leasing, so a consumer can handle messages from either call with the
// same code. The payload is handed out as bytes; metadata and notes are None when absent.
PyObject* message_tuple(const TopicMessage& m) {
  return owned_tuple(
      {py_str(m.id), py_bytes(m.payload), py_opt_str(m.metadata), py_opt_str(m.notes), py_int(m.created_at)});
}

// The three counts are plain integers, while the age is optional and becomes None when the store
// gives no value. The order is the one promised in the help text.
PyObject* backlog_tuple(const TopicBacklogStat& s) {
  return owned_tuple({py_str(s.topic), py_str(s.subscription), py_str(s.task_name), py_str(s.queue),
                      py_bool(s.active), py_bool(s.durable), py_int(s.pending), py_int(s.running), py_int(s.dead),
                      py_opt_int(s.oldest_pending_age_ms)});
}

// The cursor may be absent and is then None, which callers must tell apart from a message id.
PyObject* log_stat_tuple(const TopicLogStat& s) {
  return owned_tuple({py_str(s.topic), py_str(s.subscription), py_opt_str(s.cursor), py_int(s.lag),
                      py_opt_int(s.oldest_unacked_age_ms)});
}

// Keeps two outcomes apart: a failed storage call raises, while a call that found nothing to do
// returns False. Callers that ignore the return value will miss the second.
PyObject* answer(const Result<bool>& done) {
  if (!done) return raise_core_error(done.error());
  return py_bool(*done);
}

// The position is not an argument, as the store looks up the cursor by topic and subscription
// name. A consumer moves on by passing the id of the last message it handled to ack_topic_cursor;
// until then the page starts after the same cursor.
PyObject* read_topic_messages(Queue& q, BoundArgs& a) {
  std::string topic;
  std::string name;
  int64_t limit = 0;
  // A limit below 1 is an empty page (the store's reading), not a fault.
  if (!extract_topic_name(q, a, 0, topic) || !extract_topic_name(q, a, 1, name) || !a.extract(2, limit)) return nullptr;
  return record_list(with_store(q, [&](const Storage& s) { return s.read_topic_messages(topic, name, limit); }),
                     message_tuple);
}

// The cursor is a message id, so its form is checked for the kind of store in use before the
// storage call. Text that cannot be an id gives a ValueError naming the cursor, which stays
// distinct from the False of a cursor that did not advance.
PyObject* ack_topic_cursor(Queue& q, BoundArgs& a) {
  std::string topic;
  std::string name;
  std::string cursor;
  if (!extract_topic_name(q, a, 0, topic) || !extract_topic_name(q, a, 1, name) || !a.extract(2, cursor) ||
      !check_message_id(q, cursor, "cursor")) {
    return nullptr;
  }
  return answer(with_store(q, [&](const Storage& s) { return s.ack_topic_cursor(topic, name, cursor); }));
}

// Unlike reading, this tracks each message by itself, so its results are settled one at a time
// through ack_message or nack_message and not by moving a cursor.
PyObject* lease_topic_messages(Queue& q, BoundArgs& a) {
  std::string topic;
  std::string name;
  int64_t limit = 0;
  int64_t visibility_ms = 0;
  // Only the window is checked: -1 raises a ValueError, 0 passes. The limit goes on as it is, and
  // a value below 1 leases nothing.
  if (!extract_topic_name(q, a, 0, topic) || !extract_topic_name(q, a, 1, name) || !a.extract(2, limit) ||
      !a.extract(3, visibility_ms) || !check_min(visibility_ms, 0, "visibility_ms")) {
    return nullptr;
  }
  auto leased = with_store(q, [&](const Storage& s) {
    return s.lease_topic_messages(topic, name, limit, visibility_ms);
  });
  return record_list(leased, message_tuple);
}

// One body for ack and nack, which differ only in the storage method called. That method is a
// template argument, so it must be a const member taking three strings and returning Result<bool>;
// a new operation of that shape needs only a signature and a table entry.
template <Result<bool> (Storage::*Op)(const std::string&, const std::string&, const std::string&) const>
PyObject* settle_message(Queue& q, BoundArgs& a) {
  std::string topic;
  std::string name;
  std::string id;
  if (!extract_topic_name(q, a, 0, topic) || !extract_topic_name(q, a, 1, name) || !extract_name(a, 2, id)) return nullptr;
  // The parentheses around s.*Op are required, because a call binds tighter than the member
  // pointer operator.
  return answer(with_store(q, [&](const Storage& s) { return (s.*Op)(topic, name, id); }));
}

// Covers the subscriptions of the whole store: no topic or namespace is passed on to narrow it.
PyObject* topic_backlog_stats(Queue& q, BoundArgs&) {
  return record_list(with_store(q, [](const Storage& s) { return s.topic_backlog_stats(); }), backlog_tuple);
}

// Also takes no filter, so a caller interested in one topic picks its rows out of the list.
PyObject* topic_log_stats(Queue& q, BoundArgs&) {
  return record_list(with_store(q, [](const Storage& s) { return s.topic_log_stats(); }), log_stat_tuple);
}

// The order constant places these methods after the publishing and administration groups. Each
// entry binds a signature, a function and a help text, whose first line must be kept in step with
// the name arrays by hand.
MethodGroup topic_consume_group() {
  MethodGroup g;
  g.order = kTopicConsumeGroup;
  g.methods = {
      queue_method_def<kReadTopicMessages, read_topic_messages>(
          "read_topic_messages",
          "read_topic_messages($self, topic, subscription_name, limit)\n--\n\n"
          "Messages after a log subscription's cursor, oldest first, `<= limit`:\n"
          "`(id, payload, metadata, notes, created_at)`. Cursor resolved server-side."),
      queue_method_def<kAckTopicCursor, ack_topic_cursor>(
          "ack_topic_cursor",
          "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\n"
          "Advance a log subscription's cursor to `cursor` (monotonic). Returns\n"
          "false when nothing advanced."),
      queue_method_def<kLeaseTopicMessages, lease_topic_messages>(
          "lease_topic_messages",
          "lease_topic_messages($self, topic, subscription_name, limit, visibility_ms)\n--\n\n"
          "Lease up to `limit` available messages for `visibility_ms`, tracking\n"
          "per-message state so a nack or lease timeout redelivers just that message.\n"
          "The window is timed by the store's clock. Returns\n"
          "`(id, payload, metadata, notes, created_at)` tuples."),
      queue_method_def<kAckMessage, settle_message<&Storage::ack_message>>(
          "ack_message",
          "ack_message($self, topic, subscription_name, message_id)\n--\n\n"
          "Ack one leased message \xe2\x80\x94 done, never redelivered. False if nothing to ack."),
      queue_method_def<kNackMessage, settle_message<&Storage::nack_message>>(
          "nack_message",
          "nack_message($self, topic, subscription_name, message_id)\n--\n\n"
          "Nack one leased message \xe2\x80\x94 redeliver it now. False if nothing to nack."),
      queue_method_def<kTopicBacklogStats, topic_backlog_stats>(
          "topic_backlog_stats",
          "topic_backlog_stats($self)\n--\n\n"
          "Backlog/lag snapshot per subscription:\n"
          "`(topic, subscription, task_name, queue, active, durable, pending,\n"
          "running, dead, oldest_pending_age_ms)`."),
      queue_method_def<kTopicLogStats, topic_log_stats>(
          "topic_log_stats",
          "topic_log_stats($self)\n--\n\n"
          "Per-log-subscription lag snapshot:\n`(topic, subscription, cursor, lag, oldest_unacked_age_ms)`."),
  };
  return g;
}

// Registers the group while statics are initialised, so a new method needs only its entry above.
// It stays last because the signatures must be initialised before it.
const GroupRegistrar kTopicConsumeGroupRegistrar(vezadad_class(), topic_consume_group());

}  // namespace
}  // namespace tarvon::py
