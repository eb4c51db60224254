// VeZadad methods over whole queues (stats, stats_by_queue,
// count_pending_by_queue, stats_all_queues, pause_queue, resume_queue,
// list_paused_queues, purge_queue, revoke_task) and over the running side
// (list_workers, request_worker_drain, list_circuit_breakers,
// event_sink_stats).
//
// The counts, pauses, workers and drains are scoped to the queue's
// namespace; count_pending_by_queue, purge_queue and revoke_task reach that
// queue or task name in every namespace, and the breakers are listed for
// every task.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/circuit_breaker_state.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/record_dict.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Reports on and controls whole queues, and shows the workers, breakers and event sinks around
// them. Methods with one name argument go through text_arg_call, which is given the store call and
// a converter; those without arguments call with_store themselves, and most pass the result to
// record_list. The *_dict functions are the converters and decide what Python gets to see.
// event_sink_stats is the exception that asks no store: it reads counters held in memory by the
// queue object's events hub. Two groups, one for queues and one for workers, are registered at the
// end.
const Signature kStats{"VeZadad.stats()", {}, 0};
// Shared by every method here that takes a queue name, so renaming the entry changes the keyword
// argument of all of them.
constexpr const char* kQueueNameNames[] = {"queue_name"};
const Signature kStatsByQueue{"VeZadad.stats_by_queue()", kQueueNameNames, 1};
const Signature kCountPending{"VeZadad.count_pending_by_queue()", kQueueNameNames, 1};
const Signature kStatsAllQueues{"VeZadad.stats_all_queues()", {}, 0};
const Signature kPauseQueue{"VeZadad.pause_queue()", kQueueNameNames, 1};
const Signature kResumeQueue{"VeZadad.resume_queue()", kQueueNameNames, 1};
const Signature kListPaused{"VeZadad.list_paused_queues()", {}, 0};
const Signature kPurgeQueue{"VeZadad.purge_queue()", kQueueNameNames, 1};
constexpr const char* kTaskNameNames[] = {"task_name"};
const Signature kRevokeTask{"VeZadad.revoke_task()", kTaskNameNames, 1};
const Signature kListWorkers{"VeZadad.list_workers()", {}, 0};
constexpr const char* kWorkerIdNames[] = {"worker_id"};
const Signature kRequestDrain{"VeZadad.request_worker_drain()", kWorkerIdNames, 1};
const Signature kListBreakers{"VeZadad.list_circuit_breakers()", {}, 0};
const Signature kSinkStats{"VeZadad.event_sink_stats()", {}, 0};

// "completed" is the key of status 2 here, while a PyJob says "complete".
PyObject* stats_dict(const StatusCounts& c) {
  // stats, stats_by_queue and stats_all_queues all build their counts here, so a key added or
  // renamed changes the three together.
  return ordered_dict({{"pending", py_int(c.pending)},
                       {"running", py_int(c.running)},
                       {"completed", py_int(c.completed)},
                       {"failed", py_int(c.failed)},
                       {"dead", py_int(c.dead)},
                       {"cancelled", py_int(c.cancelled)}});
}

PyObject* stats(Queue& q, BoundArgs&) {
  auto counts = with_store(q, [&](const Storage& s) { return s.stats(q.config.ns); });
  if (!counts) return raise_core_error(counts.error());
  return stats_dict(*counts);
}

// Leaves the empty-name rule of text_arg_call at its default, whereas pause_queue and resume_queue
// ask for Refused explicitly.
PyObject* stats_by_queue(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& queue) { return s.stats_by_queue(queue, q.config.ns); },
      stats_dict);
}

// The lambda captures nothing: no namespace is handed to the store, which is why the count spans
// them all.
PyObject* count_pending_by_queue(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [](const Storage& s, const std::string& queue) { return s.count_pending_by_queue(queue); }, py_int);
}

// Builds a dict of dicts, queue name to counts. For a queue "mail" with two pending jobs and
// nothing else, the entry is "mail" with pending 2 and the other five counts 0.
PyObject* stats_all_queues(Queue& q, BoundArgs&) {
  auto per_queue = with_store(q, [&](const Storage& s) { return s.stats_all_queues(q.config.ns); });
  if (!per_queue) return raise_core_error(per_queue.error());
  // The Ref owns the new dict, so each early return below drops it together with the entries added
  // so far.
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, counts] : *per_queue) {
    // PyDict_SetItem takes references of its own and does not steal these. Holding key and value
    // in Refs gives up ours at the end of each round; without that every entry would leak.
    Ref value = Ref::steal(stats_dict(counts));
    Ref key = Ref::steal(py_str(name));
    // Both objects are tested before the insert, since PyDict_SetItem must not be given a null. In
    // each failing case the exception is already set, so nullptr is enough.
    if (!value || !key || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  // Hands our reference to the caller. Returning out.get() instead would give back a dict that the
  // Ref destroys on the way out.
  return out.release();
}

// Refused turns down an empty queue name instead of recording a pause under it. On success the
// result is None.
PyObject* pause_queue(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& queue) { return s.pause_queue(queue, q.config.ns); }, py_none,
      EmptyName::Refused);
}

// Uses the same pair of queue name and namespace as pause_queue. The two must stay alike, or a
// resume would look for a pause under another key.
PyObject* resume_queue(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& queue) { return s.resume_queue(queue, q.config.ns); },
      py_none, EmptyName::Refused);
}

// record_list is given the store's whole result, error included, so there is no error branch here
// as there is in stats.
PyObject* list_paused_queues(Queue& q, BoundArgs&) {
  return record_list(with_store(q, [&](const Storage& s) { return s.list_paused_queues(q.config.ns); }),
                     [](const std::string& n) { return py_str(n); });
}

// Deletes nothing despite its name: the pending jobs are cancelled, and the number returned is how
// many.
PyObject* purge_queue(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [](const Storage& s, const std::string& queue) { return s.purge_queue(queue); }, py_uint);
}

// Selects by task name rather than by queue, so it can reach pending jobs in several queues at
// once.
PyObject* revoke_task(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [](const Storage& s, const std::string& task) { return s.revoke_task(task); }, py_uint);
}

// The namespace, the process identity and the run token (what judges a
// holder, not what an operator reads) are not shown.
PyObject* worker_dict(const WorkerRecord& w) {
  // The dict is driven by the field description of WorkerRecord, minus the names listed here. A
  // field added to that description shows up in Python unless it is also added to this list, and
  // the names must match the described ones exactly.
  return described_dict(w, worker_record_fields, {"namespace", "process_identity", "run_token"});
}

// Written out by hand, unlike worker_dict, so a new member of the state stays hidden until a line
// is added. The two times are optional and become None when unset, as for a breaker that has never
// opened.
PyObject* breaker_dict(const CircuitBreakerState& b) {
  return ordered_dict({{"task_name", py_str(b.task_name)},
                       {"state", py_str(breaker_state_word(b.state))},
                       {"failure_count", py_int(b.failure_count)},
                       {"last_failure_at", py_opt_int(b.last_failure_at)},
                       {"opened_at", py_opt_int(b.opened_at)},
                       {"threshold", py_int(b.threshold)},
                       {"window_ms", py_int(b.window_ms)},
                       {"cooldown_ms", py_int(b.cooldown_ms)}});
}

PyObject* list_workers(Queue& q, BoundArgs&) {
  return record_list(with_store(q, [&](const Storage& s) { return s.list_workers(q.config.ns); }), worker_dict);
}

// Only leaves a request in the store; the method does not wait for the worker to finish. An empty
// id is refused, as an empty queue name is in pause_queue.
PyObject* request_worker_drain(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.request_worker_drain(id, q.config.ns); },
      py_bool, EmptyName::Refused);
}

// Passes no namespace, so breakers come back for tasks the queue's own namespace may never have
// run.
PyObject* list_circuit_breakers(Queue& q, BoundArgs&) {
  return record_list(with_store(q, [&](const Storage& s) { return s.list_circuit_breakers(); }), breaker_dict);
}

// Drops are counted by cause and there is no total key. A reader who wants one adds the four: 2
// for a full buffer, 0 rejected, 1 failed and 0 at shutdown make 3 lost events.
PyObject* sink_stats_dict(const SinkStatsRecord& s) {
  return ordered_dict({{"name", py_str(s.name)},
                       {"kind", py_str(s.kind)},
                       {"delivered", py_uint(s.delivered)},
                       {"dropped_buffer_full", py_uint(s.dropped_buffer_full)},
                       {"dropped_rejected", py_uint(s.dropped_rejected)},
                       {"dropped_failed", py_uint(s.dropped_failed)},
                       {"dropped_shutdown", py_uint(s.dropped_shutdown)},
                       {"queued", py_uint(s.queued)}});
}

// The counters of the latest worker's hub: live during its run, final after
// it; empty before any worker with sinks started.
PyObject* event_sink_stats(Queue& q, BoundArgs&) {
  // A shared_ptr of our own keeps the hub alive while its counters are read, even if a newly
  // started worker puts another hub in its place meanwhile.
  std::shared_ptr<EventsHub> hub = q.events_hub->get();
  // An empty list rather than None, so a caller can loop over the result without testing it first.
  if (!hub) return PyList_New(0);
  return py_list(hub->sink_stats(), sink_stats_dict);
}

// Holds the methods that take a queue or task name, along with the overall counts. The docstrings
// spell out which calls cross namespaces, so changing the arguments of a store call above means
// changing its text here.
MethodGroup queues_group() {
  MethodGroup g;
  g.order = kAdminQueuesGroup;
  g.methods = {
      queue_method_def<kStats, stats>("stats", "stats($self)\n--\n\nGet queue statistics."),
      queue_method_def<kStatsByQueue, stats_by_queue>(
          "stats_by_queue", "stats_by_queue($self, queue_name)\n--\n\nGet queue statistics for a specific queue."),
      queue_method_def<kCountPending, count_pending_by_queue>(
          "count_pending_by_queue",
          "count_pending_by_queue($self, queue_name)\n--\n\n"
          "Count pending jobs on a queue \xe2\x80\x94 the lean primitive behind the\n"
          "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).\n"
          "\n"
          "A namespace scopes, it does not isolate: the count covers the queue's\n"
          "pending jobs in every namespace of the store."),
      queue_method_def<kStatsAllQueues, stats_all_queues>(
          "stats_all_queues", "stats_all_queues($self)\n--\n\nGet queue statistics broken down by queue name."),
      queue_method_def<kPauseQueue, pause_queue>(
          "pause_queue",
          "pause_queue($self, queue_name)\n--\n\n"
          "Pause a queue in this queue's namespace: workers stop claiming its\n"
          "jobs.\n\n"
          "Not at once: a running worker reads the paused queues again at most\n"
          "once a second, so for about a second after the call it may still\n"
          "start jobs of the queue, those enqueued after the pause among them.\n"
          "Jobs already claimed or running go on."),
      queue_method_def<kResumeQueue, resume_queue>(
          "resume_queue",
          "resume_queue($self, queue_name)\n--\n\n"
          "Resume a paused queue in this queue's namespace; running workers claim\n"
          "its jobs again within about a second."),
      queue_method_def<kListPaused, list_paused_queues>(
          "list_paused_queues", "list_paused_queues($self)\n--\n\nList this namespace's paused queues."),
      queue_method_def<kPurgeQueue, purge_queue>(
          "purge_queue", "purge_queue($self, queue_name)\n--\n\n"
          "Cancel all pending jobs in a queue. Returns count cancelled.\n"
          "\n"
          "A namespace scopes, it does not isolate: this cancels the queue's\n"
          "pending jobs in every namespace of the store, whatever this queue's\n"
          "namespace. The store is the trust boundary; give a tenant that must\n"
          "not be reached a store of its own."),
      queue_method_def<kRevokeTask, revoke_task>(
          "revoke_task",
          "revoke_task($self, task_name)\n--\n\n"
          "Cancel all pending jobs for a task name. Returns count cancelled.\n"
          "\n"
          "A namespace scopes, it does not isolate: this cancels the task's\n"
          "pending jobs in every namespace of the store, whatever this queue's\n"
          "namespace. The store is the trust boundary; give a tenant that must\n"
          "not be reached a store of its own."),
  };
  return g;
}

// A group of its own with its own rank, so the worker methods are placed independently of the
// queue methods although both sit in one source file.
MethodGroup workers_group() {
  MethodGroup g;
  g.order = kAdminWorkersGroup;
  g.methods = {
      queue_method_def<kListWorkers, list_workers>(
          "list_workers", "list_workers($self)\n--\n\nList the workers registered in this queue's namespace."),
      queue_method_def<kRequestDrain, request_worker_drain>(
          "request_worker_drain",
          "request_worker_drain($self, worker_id)\n--\n\n"
          "Ask a worker in this queue's namespace to drain. `False` when no such\nworker is registered there."),
      queue_method_def<kListBreakers, list_circuit_breakers>(
          "list_circuit_breakers", "list_circuit_breakers($self)\n--\n\nList all circuit breaker states."),
      queue_method_def<kSinkStats, event_sink_stats>(
          "event_sink_stats",
          "event_sink_stats($self)\n--\n\n"
          "Each event sink's counters for the latest worker started on this\n"
          "queue, in configuration order: live while it runs, final once it has\n"
          "returned. Empty until a worker with sinks has started."),
  };
  return g;
}

// The group is built by the call in the argument, so the registrar gets a finished list. A method
// missing from queues_group compiles but is not reachable from Python.
const GroupRegistrar kQueuesGroup(vezadad_class(), queues_group());
const GroupRegistrar kWorkersGroup(vezadad_class(), workers_group());

}  // namespace
}  // namespace tarvon::py
