// Entry points of the test module into the extension's internals, reached
// through ctypes (Python code has no other way to them):
//   - emit a native log record, for the tests of the log bridge;
//   - make a PyJob from a job document, as the queue's methods will from the
//     jobs a store returns;
//   - convert one value the way a parameter of a given kind does;
//   - read the configuration a VeZadad keeps (most of it has no Python
//     attribute);
//   - shorten how long a worker waits on a failing or a busy store, the
//     window after which the others take a silent worker's jobs over, the
//     ticks between two dead-letter auto-retry passes, and the time limit
//     of a Redis-stream sink's connections;
//   - lose the answer of a worker's claim at its stop;
//   - move the process's wall clock, as on a machine whose clock is off,
//     and name another host for its worker runs;
//   - keep native threads making Python thread states, for the fork tests.
// The ones taking Python objects are called through ctypes.PyDLL, with the
// interpreter lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/records/job.h"
#include "core/base/log.h"
#include "core/db/postgres/pg_cancel.h"
#include "core/db/postgres/pg_conn.h"
#include "core/db/redis/redis_conn.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/base/backoff.h"
#include "core/base/call_deadline.h"
#include "core/migrations/job_migrations.h"
#include "core/db/sqlite/sqlite_checkpointer.h"
#include "core/events/sinks/redis_stream.h"
#include "core/scheduler/dispatch_start.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/poller.h"
#include "core/scheduler/store_health.h"
#include "core/storage/redis/redis_write_step.h"
#include "python/method_frame.h"
#include "python/py/binder.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py/ref.h"
#include "python/py_job.h"
#include "python/py_task_config.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/queue_config.h"
#include "python/py_worker/registry.h"
#include "python/py_worker/run_worker.h"
#include "python/py_worker/run_state.h"
#include "python/py_queue/vezadad.h"
#include "python/testing/queue_door.h"
#include "python/testing/testing_api.h"

namespace tarvon::py {
namespace {

template <typename T, typename Back>
PyObject* round_trip(PyObject* value, Back back) {
  T native{};
  if (!extract_arg(value, "value", native)) return nullptr;
  return back(native);
}

PyObject* ints(const std::vector<int64_t>& v) {
  return py_list(v, [](int64_t n) { return py_int(n); });
}

PyObject* convert_as(const std::string& kind, PyObject* value) {
  auto text = [](const std::string& s) { return py_str(s); };
  auto i64 = [](int64_t n) { return py_int(n); };
  if (kind == "str") return round_trip<std::string>(value, text);
  if (kind == "i32") return round_trip<int32_t>(value, i64);
  if (kind == "u32") return round_trip<uint32_t>(value, [](uint32_t n) { return py_uint(n); });
  if (kind == "i64") return round_trip<int64_t>(value, i64);
  if (kind == "u64") return round_trip<uint64_t>(value, [](uint64_t n) { return py_uint(n); });
  if (kind == "f64") return round_trip<double>(value, [](double x) { return py_float(x); });
  if (kind == "bool") return round_trip<bool>(value, [](bool b) { return py_bool(b); });
  if (kind == "bytes") return round_trip<ByteString>(value, [](const ByteString& b) { return py_bytes(b.bytes); });
  if (kind == "opt_i32") {
    return round_trip<std::optional<int32_t>>(value, [](const std::optional<int32_t>& v) {
      return py_optional(v, [](int32_t n) { return py_int(n); });
    });
  }
  if (kind == "list_str") {
    return round_trip<std::vector<std::string>>(value, [&](const std::vector<std::string>& v) {
      return py_list(v, text);
    });
  }
  if (kind == "list_i64") return round_trip<std::vector<int64_t>>(value, ints);
  if (kind == "dict_i64") {
    return round_trip<DictEntries<int64_t>>(value, [](const DictEntries<int64_t>& d) {
      return py_list(d.entries, [](const std::pair<std::string, int64_t>& e) {
        return Py_BuildValue("(s#L)", e.first.data(), static_cast<Py_ssize_t>(e.first.size()),
                             static_cast<long long>(e.second));
      });
    });
  }
  return raise_value_error("unknown conversion kind " + kind);
}

// A method run in the method frame over a PyTaskConfig: calls `callback`
// (Python code running while the shared borrow is held), then returns
// (name, count).
PyObject* frame_probe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"callback", "count"};
  static const Signature kSig{"PyTaskConfig.probe()", kNames, 1};
  return method_frame<TaskConfig>(self, kSig, args, nargs, kwnames, [](TaskConfig& c, BoundArgs& a) -> PyObject* {
    int32_t count = 0;
    if (!a.extract(1, count)) return nullptr;
    Ref called = Ref::steal(PyObject_CallNoArgs(a[0]));
    if (!called) return nullptr;
    return Py_BuildValue("(s#i)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()), count);
  });
}

PyMethodDef probe_def = fastcall_method("probe", frame_probe, "probe($self, callback, count=0)\n--\n\n");

PyObject* opt_ms(const std::optional<int64_t>& v) {
  return py_optional(v, [](int64_t n) { return py_int(n); });
}

PyObject* retention_dict(const RetentionConfig& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  const std::pair<const char*, const std::optional<int64_t>*> windows[] = {
      {"archived_jobs", &r.archived_jobs_ttl_ms}, {"dead_letter", &r.dead_letter_ttl_ms},
      {"task_logs", &r.task_logs_ttl_ms},         {"task_metrics", &r.task_metrics_ttl_ms},
      {"job_errors", &r.job_errors_ttl_ms},
  };
  for (const auto& [name, window] : windows) {
    Ref v = Ref::steal(opt_ms(*window));
    if (!v || PyDict_SetItemString(d.get(), name, v.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* config_dict(const QueueConfig& c) {
  Ref retention = Ref::steal(c.retention ? retention_dict(*c.retention) : py_none());
  if (!retention) return nullptr;
  Ref batch = Ref::steal(py_optional(c.scheduler_batch_size, [](uint64_t n) { return py_uint(n); }));
  Ref ns = Ref::steal(py_optional(c.ns, [](const std::string& s) { return py_str(s); }));
  Ref push = Ref::steal(py_optional(c.push_dispatch, [](bool b) { return py_bool(b); }));
  Ref result_ttl = Ref::steal(opt_ms(c.result_ttl_ms));
  Ref dlq_delay = Ref::steal(opt_ms(c.dlq_auto_retry_delay_ms));
  if (!batch || !ns || !push || !result_ttl || !dlq_delay) return nullptr;
  return Py_BuildValue(
      "{s:s#,s:K,s:i,s:L,s:i,s:O,s:K,s:I,s:I,s:O,s:O,s:O,s:O,s:i,s:O,s:O,s:(KI)}", "db_path", c.db_path.data(),
      static_cast<Py_ssize_t>(c.db_path.size()), "workers", static_cast<unsigned long long>(c.workers),
      "default_retry", c.default_retry, "default_timeout", static_cast<long long>(c.default_timeout),
      "default_priority", c.default_priority, "result_ttl_ms", result_ttl.get(), "scheduler_poll_interval_ms",
      static_cast<unsigned long long>(c.scheduler_poll_interval_ms), "scheduler_reap_interval",
      c.scheduler_reap_interval, "scheduler_cleanup_interval", c.scheduler_cleanup_interval,
      "scheduler_batch_size", batch.get(), "namespace", ns.get(), "push_dispatch", push.get(),
      "dlq_auto_retry_delay_ms", dlq_delay.get(), "dlq_auto_retry_max", c.dlq_auto_retry_max, "retention",
      retention.get(), "auto_migrate", c.auto_migrate ? Py_True : Py_False, "event_sinks_drain",
      static_cast<unsigned long long>(c.event_sinks_drain.secs), c.event_sinks_drain.nanos);
}

}  // namespace
}  // namespace tarvon::py

TARVON_TESTING_API void tarvon_testing_emit_log(int level, const char* target, const char* message) {
  tarvon::log(static_cast<tarvon::LogLevel>(level), target, message);
}

TARVON_TESTING_API PyObject* tarvon_testing_make_job(PyObject* document) {
  using namespace tarvon::py;
  std::string text;
  if (!extract_arg(document, "document", text)) return nullptr;
  auto job = tarvon::read_record<tarvon::Job>(text);
  if (!job) return raise_core_error(job.error());
  return new_py_job(std::move(*job));
}

TARVON_TESTING_API PyObject* tarvon_testing_convert(PyObject* kind, PyObject* value) {
  using namespace tarvon::py;
  std::string k;
  if (!extract_arg(kind, "kind", k)) return nullptr;
  return guarded([&] { return convert_as(k, value); });
}

// The configuration a VeZadad keeps, as a dict.
TARVON_TESTING_API PyObject* tarvon_testing_queue_config(PyObject* queue) {
  using namespace tarvon::py;
  return queue_door(queue, [](Queue& q) { return config_dict(q.config); });
}

// Forwards a cancel request for `job_id` to the task runners of the queue's
// live worker runs, as the queue's cancel request does in this process.
TARVON_TESTING_API PyObject* tarvon_testing_forward_cancel(PyObject* queue, PyObject* job_id) {
  using namespace tarvon::py;
  return queue_door(queue, [&](Queue& q) -> PyObject* {
    std::string id;
    if (!extract_arg(job_id, "job_id", id)) return nullptr;
    q.run_state->forward_cancel(id);
    Py_RETURN_NONE;
  });
}

// Binds `args` and `kwargs` to the parameter list `names` (the first
// `required` without default) of a method called `full_name`; a dict of the
// given arguments by parameter name.
TARVON_TESTING_API PyObject* tarvon_testing_bind(PyObject* full_name, PyObject* names, Py_ssize_t required,
                                                 PyObject* args, PyObject* kwargs) {
  using namespace tarvon::py;
  return guarded([&]() -> PyObject* {
    std::string method;
    std::vector<std::string> params;
    if (!extract_arg(full_name, "full_name", method) || !extract_arg(names, "names", params)) return nullptr;
    std::vector<const char*> raw;
    for (const std::string& p : params) raw.push_back(p.c_str());
    const Signature sig{method.c_str(), raw, static_cast<std::size_t>(required)};
    BoundArgs bound(sig);
    if (!bound.bind(args, kwargs == Py_None ? nullptr : kwargs)) return nullptr;
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (bound[i] != nullptr && PyDict_SetItemString(out.get(), raw[i], bound[i]) < 0) return nullptr;
    }
    return out.release();
  });
}

// jobs_page_tuple over the jobs of the given documents, with `cursor` (a str
// or None) as the paging cursor.
TARVON_TESTING_API PyObject* tarvon_testing_job_page(PyObject* documents, PyObject* cursor) {
  using namespace tarvon::py;
  return guarded([&]() -> PyObject* {
    std::vector<std::string> texts;
    std::optional<std::string> next;
    if (!extract_arg(documents, "documents", texts) || !extract_arg(cursor, "cursor", next)) return nullptr;
    std::vector<tarvon::Job> jobs;
    for (const std::string& text : texts) {
      auto job = tarvon::read_record<tarvon::Job>(text);
      if (!job) return raise_core_error(job.error());
      jobs.push_back(std::move(*job));
    }
    return jobs_page_tuple(std::move(jobs), std::move(next));
  });
}

// The configured task name of a PyTaskConfig, read the way the worker reads
// its task configurations (downcast, shared borrow).
TARVON_TESTING_API PyObject* tarvon_testing_task_config_name(PyObject* config) {
  using namespace tarvon::py;
  Cell<TaskConfig>* cell = downcast_task_config(config);
  if (cell == nullptr) return nullptr;
  SharedBorrow borrow(cell->borrow);
  if (!borrow.ok()) return nullptr;
  return py_str(cell->value().name);
}

// `probe` bound to a PyTaskConfig, to exercise the method frame.
TARVON_TESTING_API PyObject* tarvon_testing_frame_probe(PyObject* config) {
  using namespace tarvon::py;
  if (downcast_task_config(config) == nullptr) return nullptr;
  return PyCFunction_NewEx(&probe_def, config, nullptr);
}

// The longest pause between tries against a store that cannot be reached
// (1 s otherwise), so that a test sees a returning server found at once.
TARVON_TESTING_API void tarvon_testing_set_outage_max_pause_ms(int64_t ms) {
  tarvon::set_outage_max_pause(std::chrono::milliseconds(ms));
}

// How long one wait of a worker's poll round for the store may last (10 s
// otherwise), so that a test of a frozen server sees its outage begin soon.
TARVON_TESTING_API void tarvon_testing_set_store_answer_wait_ms(int64_t ms) {
  tarvon::set_store_answer_wait(std::chrono::milliseconds(ms));
}

// How long the writes that end a stopped run go on past its drain bound
// (500 ms otherwise): a test on a loaded machine may wait for a slow store.
TARVON_TESTING_API void tarvon_testing_set_stop_writes_window_ms(int64_t ms) {
  tarvon::py::set_stop_writes_window(std::chrono::milliseconds(ms));
}

// The size of the SQLite log past which it is cut (64 MiB otherwise).
TARVON_TESTING_API void tarvon_testing_set_wal_size_bound(int64_t bytes) {
  tarvon::set_wal_size_bound(static_cast<uint64_t>(bytes));
}

// How long a call waits out a busy database in all; 0 fails it after one
// attempt, as tests of a refused write need.
TARVON_TESTING_API void tarvon_testing_set_busy_wait_ms(int64_t ms) {
  tarvon::set_busy_wait_total(std::chrono::milliseconds(ms));
}

// How long a worker may go without a heartbeat before the others take its
// running jobs over; the tests of killed workers cannot wait the 30 s.
TARVON_TESTING_API void tarvon_testing_set_worker_liveness_window_ms(int64_t ms) {
  tarvon::set_worker_liveness_window(std::chrono::milliseconds(ms));
}

// How long a dispatched job may wait before its claim is checked again
// when it starts (5 s otherwise); a test of a stalled worker need not stall
// it for long.
TARVON_TESTING_API void tarvon_testing_set_channel_recheck_ms(int64_t ms) {
  tarvon::set_channel_recheck_after(std::chrono::milliseconds(ms));
}

// How many migrations the job store's schema has: what a fresh store's
// migrate() applies.
TARVON_TESTING_API int64_t tarvon_testing_job_migration_count() {
  return static_cast<int64_t>(tarvon::list_migrations().size());
}

// A claim that took jobs holds its answer until the run's stop (the
// shared instant the polling thread has installed) and then fails, as one
// the stop cut after the store committed it: the worker never learns of
// those jobs.
namespace {
tarvon::Result<void> lose_claim_at_stop(const tarvon::ClaimedJobs&) {
  while (!tarvon::call_deadline::stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return tarvon::fail(tarvon::CoreError::other("the claim's answer was lost at the stop"));
}
}  // namespace

// On (non-zero), every worker run's claims that take jobs lose their answers
// at its stop (lose_claim_at_stop); off, they are read as the store gave them.
TARVON_TESTING_API void tarvon_testing_set_claims_lost_at_stop(int on) {
  tarvon::set_claim_answer_hook(on != 0 ? &lose_claim_at_stop : nullptr);
}

// Moves this process's wall clock by `ms` (negative: behind), as on a
// machine whose clock disagrees with the others'; the monotonic clock stays.
TARVON_TESTING_API void tarvon_testing_set_wall_clock_offset_ms(int64_t ms) { tarvon::set_wall_clock_offset_ms(ms); }

// The host name this process's worker runs record and judge by (its node
// name otherwise; empty: the node name again), as for a process of another
// host.
TARVON_TESTING_API void tarvon_testing_set_host_name(const char* name) {
  tarvon::py::set_host_name_override(name == nullptr || *name == 0 ? std::nullopt
                                                                     : std::optional<std::string>(name));
}

// SQLite's busy timeout of the connections opened from now on (5 s
// otherwise); a test of a writer holding the lock past it need not wait so.
TARVON_TESTING_API void tarvon_testing_set_connection_busy_timeout_ms(int64_t ms) {
  tarvon::set_connection_busy_timeout(std::chrono::milliseconds(ms));
}

// Ticks between two dead-letter auto-retry passes (60 otherwise).
TARVON_TESTING_API void tarvon_testing_set_dead_letter_retry_interval(uint32_t ticks) {
  tarvon::set_dead_letter_retry_interval(ticks);
}

// The read and write limit of the Redis store connections opened from now
// on (30 s otherwise); a test of a server that accepts and never answers
// need not wait so.
TARVON_TESTING_API void tarvon_testing_set_redis_io_timeout_ms(int64_t ms) {
  tarvon::set_redis_io_timeout(std::chrono::milliseconds(ms));
}

// The wait a job or node of a Redis transaction adds to the wait for its
// reply, for the transactions sent from now on (250 us otherwise).
TARVON_TESTING_API void tarvon_testing_set_redis_transaction_wait_per_unit_us(int64_t us) {
  tarvon::set_transaction_wait_per_unit(std::chrono::microseconds(us));
}

// The statement bound of the PostgreSQL connections opened from now on that
// are given none (30 s otherwise); a test of a server that stops answering
// need not wait so.
TARVON_TESTING_API void tarvon_testing_set_pg_call_timeout_ms(int64_t ms) {
  tarvon::set_pg_call_timeout(std::chrono::milliseconds(ms));
}

// Nonzero: PostgreSQL cancel requests go through libpq's PQcancel on a
// thread of their own, as on a libpq whose cancel key is not read.
TARVON_TESTING_API void tarvon_testing_set_pg_cancel_through_libpq(int on) {
  tarvon::set_pg_cancel_through_libpq(on != 0);
}

// The connect bound of PostgreSQL connection attempts whose URL gives none
// (10 s otherwise; at least 2 s, libpq's least); a test of a server that
// accepts and never answers need not wait so.
TARVON_TESTING_API void tarvon_testing_set_pg_connect_timeout_s(int64_t s) {
  tarvon::set_pg_connect_timeout(std::chrono::seconds(s));
}

// The idle_in_transaction_session_timeout PostgreSQL connections opened
// from now on set on their session (30 s otherwise); a test of a session
// its client left half open need not wait so.
TARVON_TESTING_API void tarvon_testing_set_pg_idle_in_transaction_ms(int64_t ms) {
  tarvon::set_pg_idle_in_transaction_timeout(std::chrono::milliseconds(ms));
}

// The connect, read and write limit of the Redis-stream sinks' connections
// opened from now on (5 s otherwise); a test of a stalled server need not
// wait so.
TARVON_TESTING_API void tarvon_testing_set_redis_stream_time_limit_ms(int64_t ms) {
  tarvon::set_redis_stream_time_limit(std::chrono::milliseconds(ms));
}

// Starts `threads` native threads that make Python thread states, as a
// native thread without one of its own does before it takes the interpreter
// lock, over and over (dropping them with the lock, 4,096 at a time), until
// tarvon_testing_stop_thread_churn; returns once each has made one.
namespace {
std::atomic<bool> g_churn_stop{false};
std::atomic<int> g_churning{0};

// Drops `made`, the calling thread's states (the first is the one Python
// knows as its own).
void drop_states(std::vector<PyThreadState*>& made) {
  if (made.empty()) return;
  PyEval_RestoreThread(made.front());
  for (size_t i = 1; i < made.size(); ++i) {
    PyThreadState_Clear(made[i]);
    PyThreadState_Delete(made[i]);
  }
  tarvon::py::drop_thread_state(made.front());
  made.clear();
}
}  // namespace

TARVON_TESTING_API void tarvon_testing_start_thread_churn(int threads) {
  const tarvon::py::ReleaseGil released;
  g_churn_stop.store(false);
  std::atomic<int> started{0};
  for (int i = 0; i < threads; ++i) {
    g_churning.fetch_add(1);
    std::thread([&started] {
      std::vector<PyThreadState*> made{tarvon::py::make_thread_state()};
      started.fetch_add(1);  // the last touch of `started`, which the caller's frame holds
      while (!g_churn_stop.load()) {
        made.push_back(tarvon::py::make_thread_state());
        if (made.size() == 4096) drop_states(made);
      }
      drop_states(made);
      g_churning.fetch_sub(1);
    }).detach();
  }
  while (started.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops the threads of tarvon_testing_start_thread_churn and waits until
// they have ended.
TARVON_TESTING_API void tarvon_testing_stop_thread_churn() {
  const tarvon::py::ReleaseGil released;
  g_churn_stop.store(true);
  while (g_churning.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
