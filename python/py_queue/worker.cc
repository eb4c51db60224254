// The worker methods of VeZadad: run_worker, the run bookkeeping the Python
// package wraps around it (begin_run, end_run, request_shutdown) and the
// registry calls made while a worker runs: worker_heartbeat (the heartbeat
// of a worker that does not run here, or the resource health of one that
// does; then the reap), _reap_dead_workers (the reap alone, for the
// package's reaper thread) and set_worker_status.
//
// Duties of a run here: its native thread "tarvon-beat" beats (heartbeat.h);
// the package's thread "tarvon-reaper" reaps through _reap_dead_workers and
// turns the ids reaped into WORKER_OFFLINE notices (tarvon/queue.py).
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/scheduler/heartbeat.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/reap_gate.h"
#include "python/method_frame.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py/ref.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"
#include "python/py_task_config.h"
#include "python/py_worker/middleware.h"
#include "python/py_worker/registry.h"
#include "python/py_worker/run_worker.h"

namespace tarvon::py {
namespace {

constexpr int kWorkerGroup = 300;

constexpr const char* kRunNames[] = {
    "task_registry", "task_configs", "queues",           "drain_timeout_secs", "tags",     "worker_id",  "resources",
    "threads",       "async_concurrency", "queue_configs", "pool",             "app_path", "mesh_config",
};
const Signature kRunSignature{"VeZadad.run_worker()", kRunNames, 2};

const Signature kBeginSignature{"VeZadad.begin_run()", {}, 0};
const Signature kEndSignature{"VeZadad.end_run()", {}, 0};
const Signature kShutdownSignature{"VeZadad.request_shutdown()", {}, 0};

constexpr const char* kRunThreadNames[] = {"own"};
const Signature kRunThreadSignature{"VeZadad._run_thread()", kRunThreadNames, 1};

constexpr const char* kHeartbeatNames[] = {"worker_id", "resource_health"};
const Signature kHeartbeatSignature{"VeZadad.worker_heartbeat()", kHeartbeatNames, 1};

constexpr const char* kReapDeadWorkersNames[] = {"worker_id"};
const Signature kReapDeadWorkersSignature{"VeZadad._reap_dead_workers()", kReapDeadWorkersNames, 1};

constexpr const char* kStatusNames[] = {"worker_id", "status"};
const Signature kStatusSignature{"VeZadad.set_worker_status()", kStatusNames, 2};

// A sequence of PyTaskConfig objects (a str is refused), copied.
bool extract_task_configs(PyObject* o, std::vector<TaskConfig>& out) {
  if (o == nullptr) return true;
  if (!check_sequence(o)) {
    reword_argument_error("task_configs");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    Cell<TaskConfig>* cell = downcast_task_config(item.get());
    if (cell == nullptr) {
      reword_argument_error("task_configs");
      return false;
    }
    SharedBorrow borrow(cell->borrow);
    if (!borrow.ok()) return false;
    out.push_back(cell->value());
  }
  return true;
}

bool extract_run_args(const BoundArgs& b, RunWorkerArgs& a) {
  a.task_registry = b[0];
  // Anything but a dict would start a worker whose every job then fails
  // looking its task up, each losing a retry.
  if (!PyDict_Check(a.task_registry)) {
    raise(PyExc_TypeError, std::string("task_registry must be a dict of task name to callable, got ") +
                               Py_TYPE(a.task_registry)->tp_name);
    return false;
  }
  return extract_task_configs(b[1], a.task_configs) && b.extract(2, a.queues) &&
         b.extract(3, a.drain_timeout_secs) && b.extract(4, a.tags) && b.extract(5, a.worker_id) &&
         b.extract(6, a.resources) && b.extract(7, a.threads) && b.extract(8, a.async_concurrency) &&
         b.extract(9, a.queue_configs) && b.extract(10, a.pool) && b.extract(11, a.app_path) &&
         b.extract(12, a.mesh_config);
}

PyObject* run_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kRunSignature, args, nargs, kwnames, [self](Queue& q, BoundArgs& b) -> PyObject* {
    RunWorkerArgs a;
    if (!extract_run_args(b, a)) return nullptr;
    Ref keep = Ref::borrow(self);  // the queue object outlives the run
    return run_worker_loop(q, std::move(a));
  });
}

PyObject* begin_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kBeginSignature, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    q.run_state->begin_run();
    Py_RETURN_NONE;
  });
}

PyObject* end_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kEndSignature, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    q.run_state->end_run();
    Py_RETURN_NONE;
  });
}

// Only records the request: a signal handler calls it, and handing queued
// native log records to Python logging there would write to a handler
// whose own write the signal may have interrupted (the records go at the
// next call into the module, on an ordinary thread).
PyObject* request_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return quiet_method_frame<Queue>(self, kShutdownSignature, args, nargs, kwnames,
                                   [](Queue& q, BoundArgs&) -> PyObject* {
                                     q.run_state->request_shutdown();
                                     Py_RETURN_NONE;
                                   });
}

PyObject* run_thread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kRunThreadSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& b) -> PyObject* {
    bool own = false;
    if (!b.extract(0, own)) return nullptr;
    if (own) {
      OwnRunThread::mark(*q.run_state);
    } else {
      (void)OwnRunThread::unmark(*q.run_state);
    }
    Py_RETURN_NONE;
  });
}

// For a run of `worker_id` in this process: keeps `health` as the one its
// own beats carry (heartbeat.h) until the next report (none clears it), and
// stores it at once by a beat on this thread once the run has registered
// (before that, the entry under its id is an earlier process's, which no
// beat of this run may touch). Nothing else of the heartbeat is this call's:
// the run's native thread beats, so that a task holding the interpreter lock
// cannot stop the beats. The beat's failure.
Result<void> store_health_of_run_here(Queue& q, const std::string& worker_id, std::optional<std::string> health) {
  q.run_state->report_health(worker_id, std::move(health));
  const std::shared_ptr<HeartbeatThread> beats = q.run_state->beats(worker_id);
  if (!beats) return {};
  return without_gil([&] { return beats->beat_now(); });
}

// For a worker whose run is not in this process: its heartbeat, with
// `health`, now; a drain requested of it is held for a run of it here. The
// beat's failure.
Result<void> beat_for_run_elsewhere(Queue& q, const std::string& worker_id, const std::optional<std::string>& health) {
  const BeatHooks hooks{.registration = {},
                        .drain_requested =
                            [&] {
                              if (q.run_state->add_drain_request(worker_id)) {
                                log_info(kWorkerLogTarget,
                                         "[tarvon] drain requested: finishing running tasks, then stopping");
                              }
                            },
                        .health = {},
                        .failed = {},
                        .answered = {},
                        .process = std::nullopt,
                        .lost = {}};
  const int64_t window_ms = worker_liveness_window().count();
  return with_store(q, [&](const Storage& s) {
    return beat_once(s, worker_id, q.config.ns, health, nullptr, hooks, window_ms);
  });
}

// The reap for `worker_id`: the reaper election, and the dead workers the
// elected one removed. A run here whose own beats lapsed lately (`gate`:
// its reap gate, null when it does not run here) takes nobody for dead:
// theirs may have lapsed the same way (reap_gate.h); nor does one that has
// not taken its registry entry yet.
std::vector<std::string> reap_for_worker(Queue& q, const std::string& worker_id,
                                         const std::shared_ptr<ReapGate>& gate) {
  if (gate && !gate->may_reap(monotonic_now_ms(), worker_liveness_window().count())) return {};
  // A run here that has not taken its entry (it watches the entry of an
  // earlier process under its id, which may be live) writes nothing and
  // takes no lock: the reaper election's owner is the id.
  if (q.run_state->runs_here(worker_id) && !q.run_state->registration(worker_id)) return {};
  return with_store(q, [&](const Storage& s) {
    return reap_stale_workers(s, worker_id, q.config.ns, *q.run_state->liveness_judge());
  });
}

PyObject* py_worker_ids(const std::vector<std::string>& ids) {
  return py_list(ids, [](const std::string& id) { return py_str(id); });
}

// For a run here: stores the reported health (the run's own thread beats),
// then reaps. For a worker not running here: beats for it, then reaps.
PyObject* worker_heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kHeartbeatSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& b) -> PyObject* {
    std::string worker_id;
    std::optional<std::string> health;
    if (!extract_name(b, 0, worker_id) || !b.extract(1, health)) return nullptr;
    const std::shared_ptr<ReapGate> gate = q.run_state->reap_gate(worker_id);
    auto stored = q.run_state->runs_here(worker_id) ? store_health_of_run_here(q, worker_id, std::move(health))
                                                    : beat_for_run_elsewhere(q, worker_id, health);
    if (!stored) return raise_core_error(stored.error());
    return py_worker_ids(reap_for_worker(q, worker_id, gate));
  });
}

// The package's reaper thread: the reap alone, so that neither the run's
// heartbeat nor the health last reported for it changes.
PyObject* reap_dead_workers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kReapDeadWorkersSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& b) -> PyObject* {
    std::string worker_id;
    if (!extract_name(b, 0, worker_id)) return nullptr;
    return py_worker_ids(reap_for_worker(q, worker_id, q.run_state->reap_gate(worker_id)));
  });
}

PyObject* set_worker_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kStatusSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& b) -> PyObject* {
    std::string worker_id;
    std::string status;
    if (!extract_name(b, 0, worker_id) || !b.extract(1, status)) return nullptr;
    if (status != "active" && status != "draining") {
      return raise_value_error("unknown worker status " + shown(status) + " (expected 'active' or 'draining')");
    }
    const bool draining = status == "draining";
    // A run of this id here that has not registered yet (it watches an
    // earlier process's entry) or has deregistered has no entry of its own:
    // the one under its id is another process's.
    if (q.run_state->runs_here(worker_id) && !q.run_state->registration(worker_id)) Py_RETURN_NONE;
    auto r = with_store(q, [&](const Storage& s) { return s.set_worker_status(worker_id, draining, q.config.ns); });
    if (!r) return raise_core_error(r.error());
    Py_RETURN_NONE;
  });
}

constexpr const char kRunDoc[] =
    "run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, "
    "worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, "
    "app_path=None, mesh_config=None)\n--\n\n"
    "Run the worker loop. This blocks until interrupted.\n\n"
    "Claims due jobs of `queues` (default [\"default\"]), runs them through the task functions of\n"
    "`task_registry` (task name -> callable; coroutine functions run on an asyncio executor of at most\n"
    "`async_concurrency` jobs) and records every outcome. Stops when `request_shutdown()` is called, when a\n"
    "drain of `worker_id` is requested, or when a signal handler raises; running jobs then get at most\n"
    "`drain_timeout_secs` seconds (default 30) to finish. `threads`, `tags` and `resources` are recorded in\n"
    "the worker registry only.";

MethodGroup worker_group() {
  MethodGroup g;
  g.order = kWorkerGroup;
  g.methods = {
      fastcall_method("run_worker", run_worker, kRunDoc),
      fastcall_method("begin_run", begin_run,
                      "begin_run($self)\n--\n\nRegister a `run_worker` call as live."),
      fastcall_method("end_run", end_run,
                      "end_run($self)\n--\n\nRetire a `run_worker` call, clearing the request once the last one ends."),
      fastcall_method("request_shutdown", request_shutdown,
                      "request_shutdown($self)\n--\n\nSignal the worker to shut down gracefully."),
      fastcall_method("_run_thread", run_thread,
                      "_run_thread($self, own)\n--\n\n"
                      "Mark (own=True) or unmark the calling thread as one of this queue's worker runs' own: while\n"
                      "a run is live, the store calls made on such a thread end by the run's stop deadline; those\n"
                      "made on any other thread keep their own bound (call_timeout). The package marks the thread\n"
                      "running `run_worker`, its reaper and its workflow tracker."),
      fastcall_method("worker_heartbeat", worker_heartbeat,
                      "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
                      "Update the heartbeat for a running worker. Called from Python every 5s.\n\n"
                      "The worker is the one of this id in this queue's namespace.\n"
                      "A worker whose run_worker runs in this process gets its heartbeats from the run's own\n"
                      "native thread instead (they go on while a task holds the interpreter lock): for it this\n"
                      "call stores `resource_health` at once, and the run's beats carry it until the next call\n"
                      "(None clears it). Then it reaps: returns the ids of the dead workers this call removed\n"
                      "(only the elected reaper removes any)."),
      fastcall_method("_reap_dead_workers", reap_dead_workers,
                      "_reap_dead_workers($self, worker_id)\n--\n\n"
                      "Reap for the worker `worker_id`: hold the reaper election and return the ids of the dead\n"
                      "workers removed (only the elected reaper removes any). The worker's heartbeat and resource\n"
                      "health are left as they are. The package's reaper thread calls it while a run is live."),
      fastcall_method("set_worker_status", set_worker_status,
                      "set_worker_status($self, worker_id, status)\n--\n\n"
                      "Update the status of a worker.\n\n`status` is 'active' or 'draining'. The worker is the one of\n"
                      "this id in this queue's namespace."),
  };
  return g;
}

const GroupRegistrar kWorkerGroupRegistrar(vezadad_class(), worker_group());

}  // namespace
}  // namespace tarvon::py
