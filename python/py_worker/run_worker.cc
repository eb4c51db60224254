#include "python/py_worker/run_worker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/thread_name.h"
#include "core/events/events_config.h"
#include "core/events/hub.h"
#include "core/scheduler/heartbeat.h"
#include "core/scheduler/hub_events.h"
#include "core/scheduler/maintenance_retention.h"
#include "core/scheduler/predecessor_watch.h"
#include "core/scheduler/store_health.h"
#include "core/scheduler/worker_scheduler.h"
#include "core/storage/retention_steps.h"
#include "core/base/call_deadline.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "python/executor/async_start.h"
#include "python/executor/in_process_executor.h"
#include "python/executor/py_error.h"
#include "python/prefork/parent_package.h"
#include "python/prefork/pool.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py/ref.h"
#include "python/py_worker/fingerprint.h"
#include "python/py_worker/middleware.h"
#include "python/py_worker/registry.h"
#include "python/py_worker/settings.h"
#include "python/py_worker/stop_signals.h"
#include "python/py_worker/supervisor.h"
#include "python/py_worker_steps/worker_steps.h"

namespace tarvon::py {
namespace {

constexpr uint64_t kDefaultDrainSecs = 30;
// The longest one look of the predecessor watch waits for a lock or for the
// server.
constexpr std::chrono::milliseconds kWatchStoreWait{500};

// A copy of tarvon.context._queue_ref._task_retry_filters, or an empty dict
// when there is no queue object or it has no such attribute.
Ref read_retry_filters() {
  Ref filters = Ref::steal(PyDict_New());
  if (!filters) return filters;
  Ref queue = import_attr("tarvon.context", "_queue_ref");
  if (!queue) return Ref();
  if (queue.get() == Py_None) return filters;
  Ref source = Ref::steal(PyObject_GetAttrString(queue.get(), "_task_retry_filters"));
  if (!source) {
    PyErr_Clear();
    return filters;
  }
  if (!PyDict_Check(source.get())) {
    raise_cannot_convert(source.get(), "PyDict");
    return Ref();
  }
  if (PyDict_Update(filters.get(), source.get()) < 0) return Ref();
  return filters;
}

bool prefork(const RunWorkerArgs& a) { return a.pool && *a.pool == "prefork"; }

// The run's scheduler settings; a ValueError text for a bad setting.
std::expected<WorkerSchedulerOptions, std::string> scheduler_options(const Queue& q, const RunWorkerArgs& a,
                                                                      const std::string& worker_id,
                                                                      std::vector<std::string> queues) {
  WorkerSchedulerOptions o;
  o.worker_id = worker_id;
  o.queues = std::move(queues);
  o.ns = q.config.ns;
  const uint64_t permits = static_cast<uint64_t>(std::max<int32_t>(a.async_concurrency, 1));
  o.config.poll_interval = std::chrono::milliseconds(
      std::min<uint64_t>(q.config.scheduler_poll_interval_ms, std::numeric_limits<int64_t>::max()));
  o.config.batch_size = q.config.scheduler_batch_size;
  // A prefork child runs one job at a time: no more are claimed than there are children.
  o.config.max_in_flight = prefork(a) ? q.config.workers : permits + q.config.workers;
  o.push_dispatch = q.config.push_dispatch;
  o.workers = q.config.workers;
  for (const TaskConfig& py : a.task_configs) {
    auto task = build_task_config(py);
    if (!task) return std::unexpected(std::move(task.error()));
    o.tasks.emplace_back(py.name, std::move(*task));
  }
  auto queue_settings = parse_queue_configs(a.queue_configs);
  if (!queue_settings) return std::unexpected(std::move(queue_settings.error()));
  o.queue_configs = std::move(queue_settings->limits);
  o.codel = std::move(queue_settings->codel);
  o.lifo_queues = std::move(queue_settings->lifo);
  MaintenanceSettings m;
  m.reap_interval = q.config.scheduler_reap_interval;
  m.cleanup_interval = q.config.scheduler_cleanup_interval;
  // Only tests look for due periodic schedules more often than every 60 ticks.
  if (const char* ticks = std::getenv("TARVON_PERIODIC_CHECK_TICKS"); ticks != nullptr && std::atoi(ticks) > 0) {
    m.periodic_interval = static_cast<uint32_t>(std::atoi(ticks));
  }
  m.result_ttl_ms = q.config.result_ttl_ms;
  m.retention = q.config.retention;
  m.dlq_auto_retry_delay_ms = q.config.dlq_auto_retry_delay_ms;
  m.dlq_auto_retry_max = q.config.dlq_auto_retry_max;
  o.maintenance = std::move(m);
  // The tick purges only in the holder of the retention lock; every run
  // brings the passes so that any of them can be elected.
  o.retention = std::make_shared<StorageRetentionPasses>(q.storage.clone());
  return o;
}

struct StartedRunner {
  std::shared_ptr<TaskRunner> runner;
  Ref async_executor;
  std::shared_ptr<PreforkPool> prefork;  // the runner, when it is the prefork pool
};

// The asyncio executor (started) and the in-process runner over it; null
// executor with the Python error set on failure.
StartedRunner start_in_process_runner(const Queue& q, const RunWorkerArgs& a, WorkerScheduler& scheduler,
                                      PyObject* retry_filters, PyObject* steps) {
  StartedRunner out;
  out.async_executor = Ref::steal(start_async_task_executor(ResultSender(scheduler.results_channel()),
                                                            a.task_registry, a.async_concurrency, steps));
  if (!out.async_executor) return out;
  TaskHandles handles{SharedObject::borrow(a.task_registry), SharedObject::borrow(retry_filters),
                      SharedObject::borrow(steps), q.storage.capabilities().max_payload_bytes};
  out.runner = InProcessExecutor::create(std::move(handles), SharedObject::borrow(out.async_executor.get()),
                                         q.config.workers, a.async_concurrency);
  return out;
}

// How long prefork children still running at the end of the drain get
// before they are killed; only tests shorten it.
std::chrono::milliseconds prefork_grace() {
  if (const char* ms = std::getenv("TARVON_PREFORK_GRACE_MS"); ms != nullptr && std::atoll(ms) > 0) {
    return std::chrono::milliseconds(std::atoll(ms));
  }
  return PreforkSettings{}.stop_limit;
}

// The writes of a prefork run's outcomes go on this long past the grace:
// the outcomes of its last children, and the hand-back of those killed.
constexpr std::chrono::milliseconds kAfterGrace{2000};

// The prefork pool: one child per worker, each handed the worker's id as
// its claim owner so that its durable steps commit under the run's claims.
// Children still running at the run's stop plus `drain` plus the grace are
// killed. Null with the Python error set when the interpreter cannot be
// named.
StartedRunner start_prefork_runner(const Queue& q, const RunWorkerArgs& a, WorkerScheduler& scheduler,
                                   const std::string& worker_id, std::chrono::seconds drain) {
  StartedRunner out;
  Ref executable = import_attr("sys", "executable");
  std::string running;
  if (!executable || !convert(executable.get(), running)) return out;
  PreforkSettings settings;
  settings.children = std::max<size_t>(q.config.workers, 1);
  settings.python = prefork_python_executable(running);
  settings.app_path = a.app_path.value_or("");
  settings.package_root = parent_package_root();
  settings.import_path = parent_import_path();
  settings.claim_owner = worker_id;
  settings.result_bound = q.storage.capabilities().max_payload_bytes;
  // Only tests shorten the limit on a child's hello.
  if (const char* ms = std::getenv("TARVON_PREFORK_HANDSHAKE_MS"); ms != nullptr && std::atoll(ms) > 0) {
    settings.handshake_limit = std::chrono::milliseconds(std::atoll(ms));
  }
  settings.stop_limit = prefork_grace();
  settings.stopped = scheduler.claim_deadline();
  settings.drain = drain;
  auto pool = PreforkPool::create(std::move(settings));
  pool->set_lease_map(&scheduler.state().leases());
  out.prefork = pool;
  out.runner = std::move(pool);
  out.async_executor = Ref::borrow(Py_None);
  return out;
}

// A Ctrl-C during the call stays set.
void stop_async_executor(PyObject* executor) {
  if (executor == Py_None) return;
  Ref done = Ref::steal(PyObject_CallMethod(executor, "stop", nullptr));
  if (done || error_is_interrupt()) return;
  PyErrorParts error = fetch_error();
  log_warn(kWorkerLogTarget, "[tarvon] async executor stop failed: " + error_display(error));
}

// The runner's dispatch loop on a thread of its own ("tarvon-dispatch"),
// beside the worker thread's run loop, so that a runner waiting for a free
// permit never stalls claiming; `ended` is set when it returns.
std::thread start_runner_thread(const std::shared_ptr<TaskRunner>& runner, WorkerScheduler& scheduler,
                                const std::shared_ptr<std::atomic<bool>>& ended) {
  std::function<void()> loop =
      runner->start(scheduler.dispatch_channel(), ResultSender(scheduler.results_channel()), &scheduler.start_check());
  return std::thread([loop = std::move(loop), ended] {
    name_this_thread("tarvon-dispatch");
    loop();
    ended->store(true);
  });
}

// Supervises the started run and tears it down, the same way on every path,
// a signal handler raising (Ctrl-C) included: that ends the run like a stop
// request and its exception is raised once the teardown is done.
// The wait for running jobs ends at the drain bound, counted from the stop
// (the earliest of the stop request and the run noticing it); writing known
// outcomes and handing back what still runs end stop_writes_window() later: a
// store that refuses every write, holds its lock or answers nothing cannot
// keep the run alive.
void supervise_and_tear_down(Supervisor& sup, WorkerRunState& run_state, const std::string& worker_id,
                             const RunDeadlines& deadlines) {
  sup.supervise();
  run_state.stop_run(worker_id, std::chrono::steady_clock::now());
  const auto writes_until = deadlines.writes->at().value_or(std::chrono::steady_clock::now() + deadlines.bound +
                                                            deadlines.grace + stop_writes_window());
  sup.stop_claiming();
  sup.drain(deadlines.bound, writes_until - stop_writes_window());
  sup.finish(writes_until);
}

// Shuts the run's events hub down whenever run_worker leaves, on every path,
// with the interpreter lock released: the delivery threads get at most the
// queue's event_sinks_drain to deliver what is queued.
class HubShutdownGuard {
 public:
  HubShutdownGuard(std::shared_ptr<EventsHub> hub, std::chrono::milliseconds drain)
      : hub_(std::move(hub)), drain_(drain) {}
  HubShutdownGuard(const HubShutdownGuard&) = delete;
  HubShutdownGuard& operator=(const HubShutdownGuard&) = delete;
  ~HubShutdownGuard() {
    if (hub_) without_gil([&] { hub_->shutdown(drain_); });
  }

 private:
  std::shared_ptr<EventsHub> hub_;
  std::chrono::milliseconds drain_;
};

// Whether the earlier process under `worker_id` is gone, so that this run
// takes the id's entry and hands its claims back before claiming, or lives
// (predecessor_watch.h). A stop request, or a signal handler that raises
// (Ctrl-C: its exception is left set), ends the watch within a tenth of a
// second: Stopped. Each look gives up at the stop, and waits for the store
// no longer than kWatchStoreWait, so that signals are looked at in time.
WatchOutcome watch_earlier_process(Queue& q, const std::string& worker_id, const WorkerRegistration& entry,
                                   const RunDeadlines& deadlines) {
  const int64_t window = worker_liveness_window().count();
  const WatchingRun run{.worker_id = worker_id,
                        .ns = q.config.ns,
                        .host = entry.hostname,
                        .pid = entry.pid.value_or(0),
                        .identity = entry.process_identity,
                        .live_here = WorkerRunState::starts_in_process(worker_id) > 1};
  return without_gil([&] {
    const ScopedCallDeadline bounded(deadlines.claims, kWatchStoreWait);
    auto stopped = [&] {
      if (q.run_state->should_stop(worker_id)) return true;
      AcquireGil gil;
      return PyErr_CheckSignals() != 0 || q.run_state->should_stop(worker_id);
    };
    return watch_predecessor(q.storage, run, system_clock(), window, stopped);
  });
}

// How a run found its id held by another process.
enum class HeldHow : uint8_t {
  Runs,       // the watch: the process the entry records runs on this host
  Beats,      // the watch: the entry's heartbeat moved
  TookFirst,  // the take: another process took the entry or beat since the watch
  TookOver,   // the run's beats: a successor took the entry over
};

// The refusal of a run under an id another live process holds in the
// queue's namespace, and the end of a run whose entry another process took
// over: the id, that process as seen (host, pid, the age of its last beat
// when the watch read it), why it counts as live, and what to do.
std::string held_by_another_text(const Queue& q, const std::string& worker_id, const WorkerProcess& holder,
                                 HeldHow how, std::optional<int64_t> beat_age_ms = std::nullopt) {
  const std::string where = q.config.ns ? " in namespace " + shown_text(*q.config.ns) : std::string();
  // Only the token tells a run of this process: processes without an
  // identity in pid namespaces of one host name show one host and pid.
  const bool here = run_token_of_this_process(holder.token);
  const std::string who = here ? "another run_worker call of this process" : "another live process";
  std::string seen = "host " + holder.hostname.value_or("?") + ", pid " +
                     (holder.pid ? std::to_string(*holder.pid) : std::string("?"));
  if (beat_age_ms) {
    const int64_t age = std::max<int64_t>(*beat_age_ms, 0);
    seen += ", last beat " + std::to_string(age / 1000) + "." + std::to_string(age % 1000 / 100) + " s ago";
  }
  const std::string one_process =
      "a worker id is one process: give each process its own worker_id, or leave worker_id unset for a new one";
  std::string why;
  if (here) {
    why = "a worker id is one run: give each run its own worker_id, or leave worker_id unset for a new one";
  } else if (how == HeldHow::Runs && beat_age_ms && *beat_age_ms > worker_liveness_window().count()) {
    why = "it still runs on this host but has not beaten for longer than the liveness window (stopped, or hung): "
          "end it, or let it go on, before starting another process under this id";
  } else if (how == HeldHow::Runs) {
    why = "it runs on this host; " + one_process;
  } else if (how == HeldHow::Beats) {
    why = "its heartbeat moved while this run watched it; " + one_process +
          " (processes on machines or in containers that share one host name too)";
  } else if (how == HeldHow::TookFirst) {
    why = "it took the id first, or beat since this run watched it; " + one_process;
  } else {
    why = "it took the id over while this process, which had not beaten for the liveness window, was taken for "
          "gone; " + one_process;
  }
  return "worker_id " + shown_text(worker_id) + where + " is held by " + who + " (" + seen + "): " + why;
}

enum class Took : uint8_t { Taken, Refused, Stopped, Failed };

// Takes the id's registry entry for this run: one store step that fails
// while another live process holds it (store.h, take_worker_entry), over
// the heartbeat the watch saw standing still. A step the store could not
// answer is tried again at the watch's pace until it answers, the run is
// stopped, or two liveness windows have passed (Failed, with the store's
// error in `error`). Refused: the holder in `holder`.
//
// A step the store could not answer is told to the run's store health as
// any other thread's failure is (an outage that the start meets is told
// like one met later), and the first that answers after it ends it. A step
// that only its own short bound cut tells it once the store has gone
// unanswered for as long as a poll round waits (store_answer_wait()): a
// server held by another client's long step (a large batch's transaction,
// which holds it whole) is waited out, as every other call of the run
// waits it out, and is no outage.
Took take_run_entry(Queue& q, const std::string& worker_id, const WorkerRegistration& entry,
                    const WatchOutcome& watched, const RunDeadlines& deadlines, StoreHealth& health,
                    WorkerProcess& holder, std::optional<CoreError>& error) {
  const int64_t window = std::max<int64_t>(worker_liveness_window().count(), 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * window);
  const auto pace = std::chrono::milliseconds(std::clamp<int64_t>(heartbeat_interval_ms(window) / 4, 1, 100));
  // When the first of the steps cut so since the store last answered began.
  std::optional<int64_t> unanswered_from;
  return without_gil([&] {
    for (;;) {
      {
        const ScopedCallDeadline bounded(deadlines.claims, kWatchStoreWait);
        auto taken = q.storage.take_worker_entry(entry, watched.seen_heartbeat);
        if (taken) {
          if (auto ended = health.note_outside_success(monotonic_now_ms())) log_outage_end(*ended);
        }
        if (taken && !*taken) return Took::Taken;
        if (taken) {
          holder = **taken;
          return Took::Refused;
        }
        error = taken.error();
        const int64_t now = monotonic_now_ms();
        const int64_t began = std::min(unanswered_since(now), unanswered_from.value_or(now));
        const bool cut_here = bounded.cut_since() && !call_deadline::stopped();
        if (cut_here) unanswered_from = began;
        if (!cut_here || now - began >= store_answer_wait().count()) {
          (void)health.note_outside_failure(*error, now, began);
        }
      }
      if (std::chrono::steady_clock::now() >= give_up) return Took::Failed;
      std::this_thread::sleep_for(pace);
      if (q.run_state->should_stop(worker_id)) return Took::Stopped;
      AcquireGil gil;
      if (PyErr_CheckSignals() != 0 || q.run_state->should_stop(worker_id)) return Took::Stopped;
    }
  });
}

// Stops the run's beat thread ("tarvon-beat") on every path out of run_worker, without
// the interpreter lock (a beat under way may wait on the store).
struct BeatsGuard {
  WorkerRunState& state;
  const std::string& worker_id;
  HeartbeatThread& beats;
  ~BeatsGuard() {
    state.set_beats(worker_id, nullptr);
    without_gil([&] { beats.stop(); });
  }
};

// The drain as whole milliseconds; a span too long to count is cut to a
// century (the hub bounds it the same way).
std::chrono::milliseconds drain_millis(const DrainDuration& d) {
  constexpr uint64_t kCenturySecs = uint64_t{100} * 365 * 24 * 3600;
  if (d.secs >= kCenturySecs) return std::chrono::milliseconds(kCenturySecs * 1000);
  return std::chrono::milliseconds(d.secs * 1000 + d.nanos / 1000000);
}

// What runs the tasks, as the start line says it: in-process, ordinary
// tasks on `workers` blocking threads and coroutine tasks in the asyncio
// executor's slots, counted apart; prefork, one child per worker.
std::string concurrency_text(const Queue& q, const RunWorkerArgs& a) {
  if (prefork(a)) return "prefork children " + std::to_string(std::max<uint64_t>(q.config.workers, 1));
  return "task threads " + std::to_string(q.config.workers) + ", async slots " +
         std::to_string(std::max<int32_t>(a.async_concurrency, 1));
}

// The version of the `tarvon` package running this worker, as the registry
// reports it; absent when the package does not say.
std::optional<std::string> package_version() {
  Ref version = import_attr("tarvon", "__version__");
  std::string text;
  if (!version || !convert(version.get(), text)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Counts the call among the queue's live runs from its start to its end
// (run_state.h): a stop request that ended it is cleared when it was the
// last live run, so that a later call runs, whether the package's
// Queue.run_worker (which counts its own startup phase too) or the caller
// made the call.
struct LiveRunGuard {
  WorkerRunState& state;
  explicit LiveRunGuard(WorkerRunState& s) : state(s) { state.begin_run(); }
  ~LiveRunGuard() { state.end_run(); }
  LiveRunGuard(const LiveRunGuard&) = delete;
  LiveRunGuard& operator=(const LiveRunGuard&) = delete;
};

// Holds run_worker's id as a run starting here from the call's start to
// its end: from then on only the run's own thread beats for the id.
struct StartGuard {
  WorkerRunState& state;
  const std::string& id;
  ~StartGuard() { state.end_start(id); }
};

// Keeps the run's deadlines and reap gate known to the run state
// (run_state.h) until run_worker leaves.
struct RunDeadlinesGuard {
  WorkerRunState& state;
  const std::string& id;
  ~RunDeadlinesGuard() { state.remove_run(id); }
};

// Whether the top-level module of `name` can be found where a prefork
// child looks for it: the interpreter's path, then the working directory
// (which the child adds). Nothing is imported.
bool module_findable(const std::string& name) {
  const std::string top = name.substr(0, name.find('.'));
  Ref find_spec = import_attr("importlib.util", "find_spec");
  if (find_spec) {
    Ref spec = Ref::steal(PyObject_CallFunction(find_spec.get(), "s", top.c_str()));
    if (spec && spec.get() != Py_None) return true;
  }
  PyErr_Clear();
  Ref finder = import_attr("importlib.machinery", "PathFinder");
  Ref getcwd = import_attr("os", "getcwd");
  if (!finder || !getcwd) {
    PyErr_Clear();
    return false;
  }
  Ref cwd = Ref::steal(PyObject_CallNoArgs(getcwd.get()));
  Ref path = cwd ? Ref::steal(PyList_New(1)) : Ref();
  if (!path) {
    PyErr_Clear();
    return false;
  }
  PyList_SET_ITEM(path.get(), 0, cwd.release());
  Ref spec = Ref::steal(PyObject_CallMethod(finder.get(), "find_spec", "sO", top.c_str(), path.get()));
  PyErr_Clear();
  return spec && spec.get() != Py_None;
}

// The refusal of a prefork app_path that no child could load: a file that
// is not there, or a module that cannot be found. Known before the run
// writes anything to the store or takes any lock.
std::optional<std::string> unloadable_app(const std::string& app_path) {
  const std::string target = app_path.substr(0, app_path.find(':'));
  const bool file = target.ends_with(".py") || target.find('/') != std::string::npos;
  if (file) {
    if (access(target.c_str(), R_OK) == 0) return std::nullopt;
    return "pool=\"prefork\" app_path " + shown_text(app_path) + ": no application file " + shown_text(target);
  }
  if (module_findable(target)) return std::nullopt;
  return "pool=\"prefork\" app_path " + shown_text(app_path) + ": no module named " + shown_text(target);
}

// The refusals of run_worker's arguments, before anything starts; true
// with the Python ValueError set.
bool refuse_run_arguments(const RunWorkerArgs& a, const RunArgumentChecks& checks) {
  if (auto fault = check_run_arguments(checks)) {
    raise_value_error(*fault);
    return true;
  }
  if (prefork(a) && (!a.app_path || a.app_path->empty())) {
    raise_value_error("pool=\"prefork\" needs app_path: the module (or module:queue, or .py file) that "
                      "defines the tasks, which every child imports");
    return true;
  }
  if (prefork(a)) {
    if (auto fault = unloadable_app(*a.app_path)) {
      raise_value_error(*fault);
      return true;
    }
  }
  return false;
}

// The run's events hub, started before anything else of the run, so that
// a sink that cannot be built stops the call before the worker registers;
// null without sinks. False with the Python ValueError set.
bool start_events_hub(Queue& q, std::shared_ptr<EventsHub>& hub) {
  if (!q.config.event_sinks) return true;
  auto config = EventsConfig::from_json(*q.config.event_sinks);
  if (!config) {
    raise_value_error(config.error().text());
    return false;
  }
  auto started = without_gil([&] { return EventsHub::start(std::move(*config)); });
  if (!started) {
    raise_value_error(started.error().text());
    return false;
  }
  hub = std::move(*started);
  q.events_hub->set(hub);
  return true;
}

// The run's scheduler options, with its events and liveness judge; none
// with the Python ValueError set for a bad setting. Nothing is written.
std::optional<WorkerSchedulerOptions> run_scheduler_options(Queue& q, const RunWorkerArgs& a,
                                                            const std::string& worker_id,
                                                            const std::vector<std::string>& queues,
                                                            const std::shared_ptr<EventsHub>& hub) {
  auto options = scheduler_options(q, a, worker_id, queues);
  if (!options) {
    raise_value_error(options.error());
    return std::nullopt;
  }
  if (hub) options->events = std::make_shared<HubEvents>(hub, q.config.ns);
  options->liveness_judge = q.run_state->liveness_judge();
  return std::move(*options);
}

// The deadlines of the run's store calls: from their registration on, a
// stop bounds them.
std::shared_ptr<RunDeadlines> run_deadlines(WorkerScheduler& sched, const RunWorkerArgs& a) {
  auto deadlines = std::make_shared<RunDeadlines>();
  deadlines->claims = sched.claim_deadline();
  deadlines->bound = std::chrono::seconds(
      std::min<uint64_t>(a.drain_timeout_secs.value_or(kDefaultDrainSecs), std::numeric_limits<int32_t>::max()));
  if (prefork(a)) deadlines->grace = prefork_grace() + kAfterGrace;
  return deadlines;
}

// The run's registry entry, as it takes it and its beats take it again.
WorkerRegistration run_entry(const Queue& q, const RunWorkerArgs& a, const std::string& worker_id,
                             const std::vector<std::string>& queues, const std::optional<std::string>& fingerprint) {
  return build_registration(
      {worker_id, queues, a.tags, a.resources, a.pool, fingerprint, q.config.ns, a.threads, package_version()});
}

// Keeps the taken entry for the beats to take again. Taking it stamped the
// heartbeat: the gate counts it as a beat, so that the predecessor watch
// before it is no lapse of this run's beats.
void register_run(Queue& q, const WorkerRegistration& entry, WorkerScheduler& sched) {
  q.run_state->set_registration(entry);
  (void)sched.reap_gate()->note_beat(monotonic_now_ms(), false, worker_liveness_window().count());
}

// What the run's beats found when another process took its entry over (it
// was taken for gone while stalled, and a successor under its id took the
// entry): the run stops at once, as a drain of it would, claiming nothing
// more (the gate is marked lost: reap_gate.h), and ends with the refusal's
// error. Its late outcomes meet the result fence of claims that are the
// successor's now.
class EntryLoss {
 public:
  EntryLoss(std::shared_ptr<WorkerRunState> state, std::string worker_id, WorkerScheduler& sched)
      : state_(std::move(state)), worker_id_(std::move(worker_id)), sched_(sched) {}

  // From the beat thread.
  void lost(const WorkerProcess& holder) {
    std::shared_ptr<TaskRunner> runner;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (holder_) return;
      holder_ = holder;
      runner = runner_;
    }
    if (runner) runner->begin_stop();
    (void)state_->add_drain_request(worker_id_);
    sched_.request_shutdown();
  }
  // The run's runner, once started: told to start nothing more if the
  // entry was lost already.
  void set_runner(const std::shared_ptr<TaskRunner>& runner) {
    bool lost_already = false;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      runner_ = runner;
      lost_already = holder_.has_value();
    }
    if (lost_already) runner->begin_stop();
  }
  std::optional<WorkerProcess> holder() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return holder_;
  }

 private:
  const std::shared_ptr<WorkerRunState> state_;
  const std::string worker_id_;
  WorkerScheduler& sched_;
  mutable std::mutex mu_;
  std::optional<WorkerProcess> holder_;
  std::shared_ptr<TaskRunner> runner_;
};

// What the run's beats ask of the run: its entry to register again, a
// drain requested of it, the health last reported; an outage the beats
// meet is told by the run's store health, once, as the poller's are.
BeatHooks run_beat_hooks(const std::shared_ptr<WorkerRunState>& run_state, const std::string& worker_id,
                         const WorkerProcess& own, WorkerScheduler& sched, const std::shared_ptr<EntryLoss>& loss) {
  return BeatHooks{
      .registration = [run_state, worker_id] { return run_state->registration(worker_id); },
      .drain_requested =
          [run_state, worker_id] {
            if (run_state->add_drain_request(worker_id)) {
              log_info(kWorkerLogTarget, "[tarvon] drain requested: finishing running tasks, then stopping");
            }
          },
      .health = [run_state, worker_id] { return run_state->health(worker_id); },
      .failed = [&sched](const CoreError& e, int64_t began_mono_ms) {
        return sched.state().store_health().note_outside_failure(e, monotonic_now_ms(), began_mono_ms);
      },
      .answered =
          [&sched] {
            if (auto ended = sched.state().store_health().note_outside_success(monotonic_now_ms())) {
              log_outage_end(*ended);
            }
          },
      .process = own,
      .lost = [loss](const WorkerProcess& holder) { loss->lost(holder); }};
}

// The run's beat: its native thread ("tarvon-beat"), started, so that a
// task holding the interpreter lock cannot stop the beats (heartbeat.h).
// Null with the Python error set when it cannot start.
std::shared_ptr<HeartbeatThread> start_beats(Queue& q, const std::string& worker_id, const WorkerProcess& own,
                                             WorkerScheduler& sched, const std::shared_ptr<EntryLoss>& loss) {
  auto beats = std::make_shared<HeartbeatThread>(q.storage, worker_id, q.config.ns, sched.reap_gate(),
                                                 run_beat_hooks(q.run_state, worker_id, own, sched, loss));
  // Published before its thread starts: a report of the health once the
  // entry is the run's is stored at once, never only by the next beat.
  q.run_state->set_beats(worker_id, beats);
  if (auto r = beats->start(); !r) {
    q.run_state->set_beats(worker_id, nullptr);
    raise(PyExc_RuntimeError, "failed to spawn thread");
    return nullptr;
  }
  return beats;
}

// The claims an earlier process under this id left when it went, with
// those of owners no longer registered: one line per id taken over, naming
// that id.
void hand_back_predecessor_claims(WorkerScheduler& sched, const std::string& worker_id) {
  std::map<std::string, size_t> by_owner;
  without_gil([&] { (void)sched.hand_back_predecessor_claims(&by_owner); });
  for (const auto& [owner, handed_back] : by_owner) {
    const std::string jobs = std::to_string(handed_back) + " jobs it was running were handed back";
    if (owner == worker_id) {
      log_warn(kWorkerLogTarget, "[tarvon] worker " + owner + ": the earlier process under this id is gone; " + jobs);
    } else {
      log_warn(kWorkerLogTarget, "[tarvon] worker " + owner + " is gone (no longer registered); " + jobs +
                                     " by worker " + worker_id);
    }
  }
}

// The task runner and the threads of the run, started: the scheduler's run
// loop and the runner's dispatch loop.
struct LaunchedRun {
  Ref steps;
  StartedRunner started;
  std::thread runner_thread;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Starts the runner, the scheduler and the dispatch thread; false with the
// Python error set when one of them cannot start (what started is stopped).
// Every task of this run commits its durable steps fenced on the worker's
// id, the owner the scheduler claims jobs under.
bool launch_run(Queue& q, const RunWorkerArgs& a, WorkerScheduler& sched, const std::string& worker_id,
                std::chrono::seconds bound, PyObject* retry_filters, LaunchedRun& run) {
  run.steps = Ref::steal(new_worker_steps_object(worker_id, q.config.ns, q.storage));
  if (!run.steps) return false;
  run.started = prefork(a) ? start_prefork_runner(q, a, sched, worker_id, bound)
                           : start_in_process_runner(q, a, sched, retry_filters, run.steps.get());
  if (!run.started.async_executor) return false;
  if (auto r = without_gil([&] { return sched.start(); }); !r) {
    stop_async_executor(run.started.async_executor.get());
    raise(PyExc_RuntimeError, "failed to spawn thread");
    return false;
  }
  try {
    run.runner_thread = start_runner_thread(run.started.runner, sched, run.ended);
  } catch (const std::system_error&) {
    without_gil([&] {
      sched.request_shutdown();
      sched.join();
    });
    stop_async_executor(run.started.async_executor.get());
    raise(PyExc_RuntimeError, "failed to spawn thread");
    return false;
  }
  return true;
}

// The signals whose Python handler stops this run: SIGTERM under the
// queue's drain handler (marked `_tarvon_stops_worker`), SIGINT under
// Python's own (KeyboardInterrupt). In a child forked during the run,
// SIGTERM gets what the queue's handler replaced (`_tarvon_replaced`):
// the default or ignored at the process level at once, else Python's
// handler, under which the child runs the replaced Python function
// (tarvon/queue.py puts it back). Python errors of the look are cleared.
std::vector<StopSignalWatch::Watched> python_stop_signals() {
  std::vector<StopSignalWatch::Watched> out;
  Ref getsignal = import_attr("signal", "getsignal");
  Ref default_int = import_attr("signal", "default_int_handler");
  Ref sig_dfl = import_attr("signal", "SIG_DFL");
  Ref sig_ign = import_attr("signal", "SIG_IGN");
  if (getsignal && default_int && sig_dfl && sig_ign) {
    Ref term = Ref::steal(PyObject_CallFunction(getsignal.get(), "i", SIGTERM));
    if (term && PyObject_HasAttrString(term.get(), "_tarvon_stops_worker")) {
      Ref replaced = Ref::steal(PyObject_GetAttrString(term.get(), "_tarvon_replaced"));
      auto in_child = StopSignalWatch::InChild::Previous;
      const bool to_default = !replaced || replaced.get() == Py_None ||
                              PyObject_RichCompareBool(replaced.get(), sig_dfl.get(), Py_EQ) == 1;
      if (to_default) {
        in_child = StopSignalWatch::InChild::Default;
      } else if (PyObject_RichCompareBool(replaced.get(), sig_ign.get(), Py_EQ) == 1) {
        in_child = StopSignalWatch::InChild::Ignore;
      }
      out.push_back({SIGTERM, in_child});
    }
    Ref interrupt = Ref::steal(PyObject_CallFunction(getsignal.get(), "i", SIGINT));
    if (interrupt && interrupt.get() == default_int.get()) out.push_back({SIGINT});
  }
  PyErr_Clear();
  return out;
}

// From a stop signal on, the run starts no job: the runner stops starting
// them, the run loop stops claiming, and the run's deadlines count from the
// signal, at once, while the main thread may still wait on the store
// (stop_signals.h). SIGTERM then marks the run's registry entry "draining"
// for operators, in one step fenced on the run's token (an entry another
// run took over keeps its status), bounded like the run's other writes
// after a stop. Python's handler still runs after, and only asks for the
// stop (tarvon/queue.py).
std::unique_ptr<StopSignalWatch> watch_stop_signals(Queue& q, const std::string& worker_id, const WorkerProcess& own,
                                                    WorkerScheduler& sched, const std::shared_ptr<TaskRunner>& runner,
                                                    const std::shared_ptr<const RunDeadlines>& deadlines) {
  return StopSignalWatch::arm(python_stop_signals(), [&q, state = q.run_state, worker_id, own, runner, deadlines,
                                                      &sched](int sig) {
    state->stop_run(worker_id, std::chrono::steady_clock::now());
    runner->begin_stop();
    sched.request_shutdown();
    if (sig != SIGTERM) return;
    const ScopedCallDeadline bounded(deadlines->writes, kSupervisorStoreWait);
    if (auto marked = q.storage.mark_own_worker_draining(worker_id, q.config.ns, own); !marked) {
      log_warn(kWorkerLogTarget, "[tarvon] could not mark worker " + worker_id +
                                     " draining: " + marked.error().message());
    }
  });
}

// After the supervisor's teardown: the runner forgotten, the counts logged,
// the asyncio executor stopped.
void retire_runner(Queue& q, const std::string& worker_id, WorkerScheduler& sched, const StartedRunner& started) {
  q.run_state->remove_runner(started.runner.get());
  const OutcomeCounts counts = sched.outcome_counts();
  log_info(kWorkerLogTarget, "[tarvon] worker " + worker_id + " stopped: " + std::to_string(counts.completed) +
                                 " completed, " + std::to_string(counts.retried) + " retried, " +
                                 std::to_string(counts.dead) + " dead, " + std::to_string(counts.cancelled) +
                                 " cancelled");
  stop_async_executor(started.async_executor.get());
}

// The beats stopped and the registry entry removed, when it is the run's
// own (`own`, its token): a successor that took the entry over keeps it,
// and with it its claims. Forgotten first: a beat from then on must not
// register the worker again. Past the drain bound a locked store keeps the
// entry, which the reaper removes once its heartbeat is old.
void deregister_run(Queue& q, const std::string& worker_id, const WorkerProcess& own, HeartbeatThread& beats,
                    const RunDeadlines& deadlines) {
  q.run_state->remove_registration(worker_id);
  q.run_state->set_beats(worker_id, nullptr);
  without_gil([&] { beats.stop(); });
  without_gil([&] {
    const ScopedCallDeadline bounded(deadlines.writes);
    (void)q.storage.deregister_own_worker(worker_id, q.config.ns, own);
  });
  q.run_state->remove_drain_request(worker_id);
}

// How the run ended, for the caller: None, or null with the Python error
// set (the interrupt that ended it, outcomes left unwritten, a store that
// failed for good, a prefork pool none of whose children could start).
PyObject* run_result(Supervisor& sup, WorkerScheduler& sched, const StartedRunner& started, const Queue& q,
                     const std::string& worker_id, const EntryLoss& loss) {
  if (sup.restore_interrupt()) return nullptr;
  if (auto holder = loss.holder()) {
    return raise(PyExc_RuntimeError,
                 "worker stopped: " + held_by_another_text(q, worker_id, *holder, HeldHow::TookOver));
  }
  if (const Supervisor::LeftBehind& left = sup.left_behind(); left.any()) {
    const std::string why = sup.last_write_error() ? sup.last_write_error()->message() : "the store refused them";
    if (left.outcomes + left.put_backs == 0) {
      return raise(PyExc_RuntimeError, "worker stopped: the stop cut a claim short and the store could not be asked "
                                       "which jobs it holds under this worker's claims: " + why);
    }
    return raise(PyExc_RuntimeError, "worker stopped: " + std::to_string(left.outcomes) +
                                         " outcomes were not written and " + std::to_string(left.put_backs) +
                                         " jobs that never started were not put back by the drain bound: " + why);
  }
  if (auto failure = sched.state().store_health().gave_up()) {
    if (!sched.state().store_health().gave_up_polling()) {
      return raise(PyExc_RuntimeError, "worker stopped: " + failure->message());
    }
    return raise(PyExc_RuntimeError, "worker stopped: the store failed " + std::to_string(kLastingFailurePasses) +
                                         " polls in a row: " + failure->message());
  }
  // A pool none of whose children could import the application ran nothing:
  // that is the caller's fault to hear about, not a clean stop.
  if (started.prefork) {
    if (auto failure = started.prefork->start_failure()) {
      return raise(PyExc_RuntimeError, "worker stopped: " + *failure);
    }
  }
  Py_RETURN_NONE;
}

// The run with its scheduler built: the predecessor watch, the
// registration, the beat, the runner, the supervisor, the teardown.
PyObject* run_with_scheduler(Queue& q, const RunWorkerArgs& a, const std::string& worker_id,
                             const std::vector<std::string>& queues, const std::optional<std::string>& fingerprint,
                             WorkerScheduler& sched, PyObject* retry_filters, const MaintenanceSettings& maintenance) {
  // From here on a stop bounds the run's store calls, the run's beats feed
  // its reap gate, and the run's workflow tracker tells its store health of
  // its store calls (run_state.h).
  const std::shared_ptr<RunDeadlines> deadlines = run_deadlines(sched, a);
  q.run_state->add_run(worker_id, deadlines, sched.reap_gate(), sched.state().shared_store_health());
  const RunDeadlinesGuard deadlines_guard{*q.run_state, worker_id};
  // Before this run registers or beats (nothing beats for a run known
  // here before its own thread): a process that ran under this id and is
  // gone left its claims, which no other worker takes over.
  // The run's entry, with its process read once and its token: every
  // write of the run uses these.
  const WorkerRegistration entry = run_entry(q, a, worker_id, queues, fingerprint);
  const WorkerProcess own = process_of(entry);
  WorkerProcess holder;
  std::optional<CoreError> take_error;
  Took took = Took::Refused;
  // The predecessor judged gone for certain may still be found holding the
  // entry by the take, moved by a beat of its own that the store committed
  // after the watch read it: watched again, by the same rule (its beats
  // came before it died, so they end). Bounded as the take is.
  const auto rewatch_until = std::chrono::steady_clock::now() + 2 * worker_liveness_window();
  for (;;) {
    const WatchOutcome earlier = watch_earlier_process(q, worker_id, entry, *deadlines);
    // Another live process holds the id: this one ends before it writes
    // anything or takes any lock.
    if (earlier.found == Predecessor::Live) {
      const HeldHow how = earlier.held_by == HeldBy::Process ? HeldHow::Runs : HeldHow::Beats;
      return raise(PyExc_RuntimeError, held_by_another_text(q, worker_id, earlier.holder, how, earlier.beat_age_ms));
    }
    took = earlier.found == Predecessor::Stopped
               ? Took::Stopped
               : take_run_entry(q, worker_id, entry, earlier, *deadlines, sched.state().store_health(), holder,
                                take_error);
    if (took != Took::Refused || !gone_process_holds(earlier, holder) ||
        std::chrono::steady_clock::now() >= rewatch_until) {
      break;
    }
    log_debug(kWorkerLogTarget, "[tarvon] worker " + worker_id +
                                    ": the process judged gone beat once more after the watch read its entry; "
                                    "watching it again");
  }
  if (took == Took::Stopped) {
    // Stopped before it began: nothing of this run is in the registry.
    if (PyErr_Occurred() != nullptr) return nullptr;
    log_info(kWorkerLogTarget, "[tarvon] worker " + worker_id + " stopped before it began");
    Py_RETURN_NONE;
  }
  // Another process took the entry first, or beat since the watch.
  if (took == Took::Refused) {
    return raise(PyExc_RuntimeError, held_by_another_text(q, worker_id, holder, HeldHow::TookFirst));
  }
  if (took == Took::Failed) {
    return raise(PyExc_RuntimeError, "worker stopped: " + take_error.value_or(CoreError::other("no answer")).message());
  }
  register_run(q, entry, sched);
  const auto loss = std::make_shared<EntryLoss>(q.run_state, worker_id, sched);
  const std::shared_ptr<HeartbeatThread> beats = start_beats(q, worker_id, own, sched, loss);
  if (!beats) return nullptr;
  const BeatsGuard beats_guard{*q.run_state, worker_id, *beats};
  // The windows this run applies are readable (effective_retention) from
  // its start, not only after the first pass of an elected cleaner; a
  // failed write is left to that pass, which publishes again.
  without_gil([&] {
    const EffectiveRetention doc = effective_retention(maintenance, q.config.ns, now_unix_ms());
    (void)publish_first_effective_retention(q.storage, q.config.ns, doc);
  });
  hand_back_predecessor_claims(sched, worker_id);
  LaunchedRun run;
  if (!launch_run(q, a, sched, worker_id, deadlines->bound, retry_filters, run)) return nullptr;
  loss->set_runner(run.started.runner);
  q.run_state->add_runner(run.started.runner);
  const std::unique_ptr<StopSignalWatch> signals =
      watch_stop_signals(q, worker_id, own, sched, run.started.runner, deadlines);
  log_info(kWorkerLogTarget, "[tarvon] worker " + worker_id + " started: store " + q.label.line + ", queues " +
                                 joined(queues) + ", " + concurrency_text(q, a));
  Supervisor sup(sched, q.run_state, worker_id, deadlines, run.started.runner, std::move(run.runner_thread),
                 run.ended, run.started.prefork != nullptr);
  supervise_and_tear_down(sup, *q.run_state, worker_id, *deadlines);
  retire_runner(q, worker_id, sched, run.started);
  sup.take_interrupt();
  deregister_run(q, worker_id, own, *beats, *deadlines);
  return run_result(sup, sched, run.started, q, worker_id, *loss);
}

}  // namespace

PyObject* run_worker_loop(Queue& q, RunWorkerArgs a) {
  const RunArgumentChecks checks{a.queues, a.worker_id, a.threads, a.pool, a.mesh_config, a.tags, a.resources,
                                 a.app_path};
  if (refuse_run_arguments(a, checks)) return nullptr;
  const std::vector<std::string> queues = a.queues.value_or(std::vector<std::string>{"default"});
  const std::string worker_id = a.worker_id.value_or(new_uuid7());
  const LiveRunGuard live_run(*q.run_state);
  // The queue's calls made on this thread during the run are the run's own.
  const OwnRunThread own_thread(*q.run_state);
  q.run_state->begin_start(worker_id);
  const StartGuard start_guard{*q.run_state, worker_id};
  std::shared_ptr<EventsHub> hub;
  if (!start_events_hub(q, hub)) return nullptr;
  const HubShutdownGuard hub_guard(hub, drain_millis(q.config.event_sinks_drain));
  Ref retry_filters = read_retry_filters();
  if (!retry_filters) return nullptr;
  std::optional<WorkerSchedulerOptions> options = run_scheduler_options(q, a, worker_id, queues, hub);
  if (!options) return nullptr;
  warn_ignored_run_arguments(checks);
  const std::optional<std::string> fingerprint = fingerprint_task_registry(a.task_registry);
  const MaintenanceSettings maintenance = *options->maintenance;
  auto scheduler = without_gil([&] { return WorkerScheduler::create(q.storage, std::move(*options)); });
  if (!scheduler) return raise_core_error(scheduler.error());
  return run_with_scheduler(q, a, worker_id, queues, fingerprint, **scheduler, retry_filters.get(), maintenance);
}

}  // namespace tarvon::py
