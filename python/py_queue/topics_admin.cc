// VeZadad methods over declared topics and subscriptions: declare_topic,
// list_declared_topics, register_subscription, list_subscriptions,
// unsubscribe, set_subscription_active and reap_ephemeral_subscriptions.
//
// Topics and subscriptions are shared by every queue object on the store,
// whatever its namespace. Every method releases the interpreter lock around
// its storage call.
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/topics_support.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// The place of a name in this array is the index its method hands to extract, so a name added or
// moved here means changing those indexes too. The number that ends each Signature is how many
// leading arguments are required: 2 here, which leaves retention_ms optional.
constexpr const char* kDeclareNames[] = {"name", "mode", "retention_ms"};
const Signature kDeclareTopic{"VeZadad.declare_topic()", kDeclareNames, 2};
const Signature kListDeclaredTopics{"VeZadad.list_declared_topics()", {}, 0};
// The first three are required. The other seven are extracted at indexes 3 to 9 in
// register_subscription, and their defaults are repeated by hand in the signature text of the
// method table.
constexpr const char* kSubscriptionNames[] = {"topic",        "subscription_name", "task_name",
                                          "queue",        "durable",           "owner_worker_id",
                                          "priority",     "max_retries",       "timeout_ms",
                                          "mode"};
const Signature kRegisterSubscription{"VeZadad.register_subscription()", kSubscriptionNames, 3};
constexpr const char* kListSubsNames[] = {"topic"};
const Signature kListSubscriptions{"VeZadad.list_subscriptions()", kListSubsNames, 0};
constexpr const char* kSubKeyNames[] = {"topic", "subscription_name"};
const Signature kUnsubscribe{"VeZadad.unsubscribe()", kSubKeyNames, 2};
constexpr const char* kSetActiveNames[] = {"topic", "subscription_name", "active"};
const Signature kSetSubscriptionActive{"VeZadad.set_subscription_active()", kSetActiveNames, 3};
constexpr const char* kReapNames[] = {"worker_id"};
const Signature kReapEphemeral{"VeZadad.reap_ephemeral_subscriptions()", kReapNames, 0};

// Python callers unpack this by position, so the order is part of the interface and matches the
// one given in the method's help text. An absent retention becomes None.
PyObject* topic_tuple(const DeclaredTopic& t) {
  return owned_tuple({py_str(t.name), py_str(topic_mode_text(t.mode)), py_opt_int(t.retention_ms),
                      py_int(t.created_at)});
}

// Carries only the routing fields and the two flags. The mode, the owner and the delivery settings
// of a subscription are not returned, so a caller cannot rebuild a registration from this tuple.
PyObject* subscription_tuple(const SubEntry& s) {
  return owned_tuple({py_str(s.topic), py_str(s.subscription_name), py_str(s.task_name), py_str(s.queue),
                      py_bool(s.active), py_bool(s.durable)});
}

// A subscription's own delivery settings: a retry count and a timeout are
// counts, never below 0 (the priority may be any number).
bool check_subscription_numbers(const SubscriptionRegistration& r) {
  return check_min(r.max_retries, 0, "max_retries") && check_min(r.timeout_ms, 0, "timeout_ms");
}

// Validates everything before the store is touched: the name first, then the conversions, then the
// mode word. A null return means the Python error is already set by the step that failed.
PyObject* declare_topic(Queue& q, BoundArgs& a) {
  std::string name;
  std::string word;
  std::optional<int64_t> retention_ms;
  if (!extract_topic_name(q, a, 0, name) || !a.extract(1, word) || !a.extract(2, retention_ms)) return nullptr;
  // Only a starting value: parse_topic_mode overwrites it or the method returns.
  TopicMode mode = TopicMode::Log;
  if (!parse_topic_mode(word, mode)) return nullptr;
  // The callback runs without the interpreter lock, so it may use only C++ values and no Python
  // object. The captures by reference hold because the result is back before the locals go away.
  // The error is raised after with_store has returned, as raising needs the lock.
  auto declared = with_store(q, [&](const Storage& s) { return s.declare_topic(name, mode, retention_ms); });
  if (!declared) return raise_core_error(declared.error());
  return py_none();
}

PyObject* list_declared_topics(Queue& q, BoundArgs&) {
  // The result is handed over unopened, a storage error included, so there is no separate check
  // here as in the methods that return a single value.
  return record_list(with_store(q, [](const Storage& s) { return s.list_declared_topics(); }), topic_tuple);
}

// Fills one registration record from the arguments, checks it as a whole and sends it in a single
// storage call. The checks run from conversions to numbers, owner and mode, so a call with a
// negative max_retries and an unknown mode reports max_retries.
PyObject* register_subscription(Queue& q, BoundArgs& a) {
  SubscriptionRegistration r;
  // Must agree with the mode default in the method's signature text.
  std::string word = "fanout";
  // The topic and the subscription name get the stricter check because some stores write them into
  // their keys. The task, queue and owner names pass only the general name rules.
  if (!extract_topic_name(q, a, 0, r.topic) || !extract_topic_name(q, a, 1, r.subscription_name) ||
      !extract_name(a, 2, r.task_name) ||
      !extract_name(a, 3, r.queue) || !a.extract(4, r.durable) || !extract_name(a, 5, r.owner_worker_id) ||
      !a.extract(6, r.priority) || !a.extract(7, r.max_retries) || !a.extract(8, r.timeout_ms) ||
      !a.extract(9, word)) {
    return nullptr;
  }
  if (!check_subscription_numbers(r)) return nullptr;
  // Ephemeral subscriptions are swept once their owning worker is gone, so one without an owner
  // could not be matched to a worker. A durable subscription may be given with or without an
  // owner.
  if (!r.durable && !r.owner_worker_id) {
    return raise_value_error("an ephemeral subscription (durable=false) requires owner_worker_id");
  }
  // Taken from this process's clock, after the argument checks above have passed.
  r.created_at = now_unix_ms();
  if (!parse_topic_mode(word, r.mode)) return nullptr;
  // Not an argument of this method: each registration is sent as active, and pausing is left to
  // set_subscription_active.
  r.active = true;
  auto done = with_store(q, [&](const Storage& s) { return s.register_subscription(r); });
  if (!done) return raise_core_error(done.error());
  return py_none();
}

PyObject* list_subscriptions(Queue& q, BoundArgs& a) {
  std::optional<std::string> topic;
  // The topic is optional here, while extract_topic_name fills a plain string, so its two steps
  // are written out. The key character check is skipped when no topic was given.
  if (!extract_name(a, 0, topic) || (topic && !check_topic_name(q, *topic, "topic"))) return nullptr;
  auto subs = with_store(q, [&](const Storage& s) {
    // The two branches differ in more than the topic: a paused subscription shows up in the full
    // list but is missing when its topic is asked for.
    return topic ? s.list_active_subscriptions(*topic) : s.list_subscriptions();
  });
  return record_list(subs, subscription_tuple);
}

PyObject* unsubscribe(Queue& q, BoundArgs& a) {
  std::string topic;
  std::string name;
  if (!extract_topic_name(q, a, 0, topic) || !extract_topic_name(q, a, 1, name)) return nullptr;
  auto removed = with_store(q, [&](const Storage& s) { return s.unsubscribe(topic, name); });
  if (!removed) return raise_core_error(removed.error());
  // False means no subscription matched, which is not an error; an exception is kept for a failed
  // storage call.
  return py_bool(*removed);
}

PyObject* set_subscription_active(Queue& q, BoundArgs& a) {
  std::string topic;
  std::string name;
  // The argument is required, so this starting value does not reach the store.
  bool active = true;
  if (!extract_topic_name(q, a, 0, topic) || !extract_topic_name(q, a, 1, name) || !a.extract(2, active)) {
    return nullptr;
  }
  auto set = with_store(q, [&](const Storage& s) { return s.set_subscription_active(topic, name, active); });
  if (!set) return raise_core_error(set.error());
  return py_bool(*set);
}

PyObject* reap_ephemeral_subscriptions(Queue& q, BoundArgs& a) {
  std::optional<std::string> worker_id;
  if (!extract_name(a, 0, worker_id)) return nullptr;
  // The worker id goes on as an optional, so leaving it out is passed to the store as such and not
  // as an empty name.
  auto reaped = with_store(q, [&](const Storage& s) { return s.reap_ephemeral_subscriptions(worker_id); });
  if (!reaped) return raise_core_error(reaped.error());
  // A count of 0 has two meanings the caller cannot tell apart: nothing was left to drop, or this
  // worker is not the leader.
  return py_uint(*reaped);
}

// Ties each signature to its function at compile time through the template arguments. The text up
// to the "--" line is what Python shows as the call signature; it is plain text, so a changed
// argument or default must be changed there as well.
MethodGroup topic_admin_group() {
  MethodGroup g;
  g.order = kTopicAdminGroup;
  g.methods = {
      queue_method_def<kDeclareTopic, declare_topic>(
          "declare_topic",
          "declare_topic($self, name, mode, retention_ms=None)\n--\n\n"
          "Declare a topic (idempotent). A declared log topic retains its publishes\n"
          "even with no subscriber; `retention_ms` bounds a sub-less backlog."),
      queue_method_def<kListDeclaredTopics, list_declared_topics>(
          "list_declared_topics",
          "list_declared_topics($self)\n--\n\nEvery declared topic: `(name, mode, retention_ms, created_at)`."),
      queue_method_def<kRegisterSubscription, register_subscription>(
          "register_subscription",
          "register_subscription($self, topic, subscription_name, task_name, queue=\"default\", durable=True, "
          "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")\n--\n\n"
          "Insert or update a topic subscription (idempotent on topic + name).\n\n"
          "`priority`/`max_retries`/`timeout_ms` (already in milliseconds) persist\n"
          "the subscriber task's own delivery settings so a producer-only process\n"
          "can apply them without loading the task."),
      queue_method_def<kListSubscriptions, list_subscriptions>(
          "list_subscriptions",
          "list_subscriptions($self, topic=None)\n--\n\n"
          "List subscriptions \xe2\x80\x94 all of them, or only a topic's active ones."),
      queue_method_def<kUnsubscribe, unsubscribe>(
          "unsubscribe",
          "unsubscribe($self, topic, subscription_name)\n--\n\nRemove a subscription. Returns false if none matched."),
      queue_method_def<kSetSubscriptionActive, set_subscription_active>(
          "set_subscription_active",
          "set_subscription_active($self, topic, subscription_name, active)\n--\n\n"
          "Pause (false) or resume (true) a subscription without unregistering it."),
      queue_method_def<kReapEphemeral, reap_ephemeral_subscriptions>(
          "reap_ephemeral_subscriptions",
          "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\n"
          "Drop ephemeral subscriptions whose owning worker is gone. Runs on the\n"
          "heartbeat cadence, after the dead-worker reap has pruned the registry.\n\n"
          "Gated behind the same reaper election as the dead-worker reap: only the\n"
          "leader sweeps, so the scan runs once per cluster rather than once per\n"
          "worker. A non-leader returns 0. `worker_id` is the election owner."),
  };
  return g;
}

// Constructed during static initialisation. Objects of one source file are initialised from top to
// bottom, so this has to stay below the signatures that the group refers to.
const GroupRegistrar kTopicAdminGroupRegistrar(vezadad_class(), topic_admin_group());

}  // namespace
}  // namespace tarvon::py
