// Entry points for the tests of in-process execution, reached through
// ctypes.PyDLL (the interpreter lock is held on entry). They drive the
// executor the way the worker does, on native threads, without a store:
//   - a results channel (a capsule) with PyResultSender objects over it,
//     a receive that returns outcomes as tuples, and close;
//   - one job run through the blocking call on a native thread;
//   - a dispatch loop over a list of jobs, started and joined;
//   - the asyncio executor's start;
//   - a PyJobPermit over a fresh semaphore, and the semaphore's free count.
// Outcome tuples: ("success", job_id, task_name, result, wall_time_ns),
// ("failure", job_id, task_name, error, retry_count, max_retries,
// wall_time_ns, should_retry, timed_out), ("cancelled", job_id, task_name,
// wall_time_ns), ("slept", job_id, task_name, wake_at, wall_time_ns).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "python/executor/async_start.h"
#include "python/executor/in_process_executor.h"
#include "python/executor/results.h"
#include "python/executor/task_call.h"
#include "python/log_bridge.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py/ref.h"
#include "python/py_job_permit.h"
#include "python/py_result_sender.h"
#include "python/testing/testing_api.h"

namespace tarvon::py {
namespace {

constexpr const char* kChannelCapsule = "tarvon.testing.results";
constexpr const char* kDispatchCapsule = "tarvon.testing.dispatch";
constexpr const char* kSemaphoreCapsule = "tarvon.testing.semaphore";

template <typename T>
PyObject* capsule(std::shared_ptr<T> value, const char* name) {
  auto* held = new std::shared_ptr<T>(std::move(value));
  PyObject* c = PyCapsule_New(held, name, [](PyObject* o) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(o, PyCapsule_GetName(o)));
  });
  if (c == nullptr) delete held;
  return c;
}

template <typename T>
std::shared_ptr<T> from_capsule(PyObject* o, const char* name) {
  auto* held = static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(o, name));
  return held != nullptr ? *held : nullptr;
}

template <typename T>
bool field(PyObject* dict, const char* key, T& out) {
  PyObject* v = PyDict_GetItemString(dict, key);
  return v == nullptr || extract_arg(v, key, out);
}

// A Job from a dict of the fields the executor reads.
bool job_from_dict(PyObject* d, Job& job) {
  if (!check_dict(d)) return false;
  ByteString payload;
  job.queue = "default";
  job.status = JobStatus::Running;
  if (!field(d, "id", job.id) || !field(d, "task_name", job.task_name) || !field(d, "queue", job.queue) ||
      !field(d, "payload", payload) || !field(d, "retry_count", job.retry_count) ||
      !field(d, "max_retries", job.max_retries) || !field(d, "namespace", job.ns) ||
      !field(d, "metadata", job.metadata) || !field(d, "timeout_ms", job.timeout_ms)) {
    return false;
  }
  job.payload = std::move(payload.bytes);
  return true;
}

PyObject* outcome_tuple(const TaskOutcome& outcome) {
  struct Visit {
    PyObject* operator()(const TaskSuccess& s) const {
      Ref result = Ref::steal(py_optional(s.result, [](const Bytes& b) { return py_bytes(b); }));
      if (!result) return nullptr;
      return Py_BuildValue("(sNNOL)", "success", py_str(s.job_id), py_str(s.task_name), result.get(),
                           static_cast<long long>(s.wall_time_ns));
    }
    PyObject* operator()(const TaskFailure& f) const {
      return Py_BuildValue("(sNNNiiLOO)", "failure", py_str(f.job_id), py_str(f.task_name), py_str(f.error),
                           f.retry_count, f.max_retries, static_cast<long long>(f.wall_time_ns),
                           f.should_retry ? Py_True : Py_False, f.timed_out ? Py_True : Py_False);
    }
    PyObject* operator()(const TaskCancelled& c) const {
      return Py_BuildValue("(sNNL)", "cancelled", py_str(c.job_id), py_str(c.task_name),
                           static_cast<long long>(c.wall_time_ns));
    }
    PyObject* operator()(const TaskSlept& s) const {
      return Py_BuildValue("(sNNLL)", "slept", py_str(s.job_id), py_str(s.task_name),
                           static_cast<long long>(s.wake_at), static_cast<long long>(s.wall_time_ns));
    }
  };
  return std::visit(Visit{}, outcome);
}

TaskHandles handles_of(PyObject* registry, PyObject* filters, PyObject* steps) {
  return TaskHandles{SharedObject::borrow(registry), SharedObject::borrow(filters),
                     SharedObject::borrow(steps == Py_None ? nullptr : steps), kDefaultMaxPayloadBytes};
}

// A worker thread's dispatch loop running on a thread of its own.
struct DispatchRun {
  std::shared_ptr<InProcessExecutor> executor;
  std::thread thread;

  ~DispatchRun() {
    if (!thread.joinable()) return;
    ReleaseGil released;
    thread.join();
  }
};

}  // namespace
}  // namespace tarvon::py

using namespace tarvon;
using namespace tarvon::py;

TARVON_TESTING_API PyObject* tarvon_testing_results_channel(Py_ssize_t capacity) {
  return guarded([&] {
    return capsule(std::make_shared<ResultsChannel>(static_cast<size_t>(capacity)), kChannelCapsule);
  });
}

TARVON_TESTING_API PyObject* tarvon_testing_result_sender(PyObject* channel) {
  return guarded([&]() -> PyObject* {
    auto ch = from_capsule<ResultsChannel>(channel, kChannelCapsule);
    if (!ch) return nullptr;
    return new_result_sender_object(ResultSender(ch));
  });
}

TARVON_TESTING_API PyObject* tarvon_testing_close_results(PyObject* channel) {
  auto ch = from_capsule<ResultsChannel>(channel, kChannelCapsule);
  if (!ch) return nullptr;
  ch->close();
  Py_RETURN_NONE;
}

// Up to `count` outcomes, waiting at most `timeout_ms` in all (with the
// interpreter lock released); fewer when the time runs out.
TARVON_TESTING_API PyObject* tarvon_testing_recv_outcomes(PyObject* channel, Py_ssize_t count,
                                                          Py_ssize_t timeout_ms) {
  return guarded([&]() -> PyObject* {
    auto ch = from_capsule<ResultsChannel>(channel, kChannelCapsule);
    if (!ch) return nullptr;
    std::vector<TaskOutcome> got;
    {
      ReleaseGil released;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (static_cast<Py_ssize_t>(got.size()) < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (auto o = ch->recv_for(left)) got.push_back(std::move(*o));
      }
    }
    if (!drain_native_logs()) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const TaskOutcome& o : got) {
      Ref t = Ref::steal(outcome_tuple(o));
      if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

TARVON_TESTING_API PyObject* tarvon_testing_results_size(PyObject* channel) {
  auto ch = from_capsule<ResultsChannel>(channel, kChannelCapsule);
  if (!ch) return nullptr;
  return PyLong_FromSize_t(ch->size());
}

// One job through the blocking call, on a native thread of its own.
TARVON_TESTING_API PyObject* tarvon_testing_run_task(PyObject* registry, PyObject* filters, PyObject* steps,
                                                     PyObject* job_fields) {
  return guarded([&]() -> PyObject* {
    Job job;
    if (!job_from_dict(job_fields, job)) return nullptr;
    const TaskHandles handles = handles_of(registry, filters, steps);
    auto channel = std::make_shared<ResultsChannel>(1);
    std::optional<TaskOutcome> outcome;
    {
      ResultSender sender(channel);
      ReleaseGil released;
      const DispatchedJob dispatched{std::move(job), {}};
      std::thread worker([&] { run_task_in_process(handles, dispatched, sender); });
      worker.join();
      outcome = channel->try_recv();
    }
    if (!drain_native_logs()) return nullptr;
    if (!outcome) return raise(PyExc_RuntimeError, "the task call sent no outcome");
    return outcome_tuple(*outcome);
  });
}

// Starts a dispatch loop over `jobs` (a list of job dicts, queued and the
// job channel closed before the loop starts); with `stop_first` the
// executor's stop is requested before.
TARVON_TESTING_API PyObject* tarvon_testing_start_dispatch(PyObject* channel, PyObject* registry, PyObject* filters,
                                                           PyObject* async_executor, PyObject* steps,
                                                           PyObject* jobs, Py_ssize_t blocking_limit,
                                                           Py_ssize_t async_concurrency, int stop_first) {
  return guarded([&]() -> PyObject* {
    auto ch = from_capsule<ResultsChannel>(channel, kChannelCapsule);
    if (!ch || !check_sequence(jobs)) return nullptr;
    std::vector<Job> list;
    for (Py_ssize_t i = 0; i < PySequence_Size(jobs); ++i) {
      Ref item = Ref::steal(PySequence_GetItem(jobs, i));
      Job job;
      if (!item || !job_from_dict(item.get(), job)) return nullptr;
      list.push_back(std::move(job));
    }
    auto job_channel = std::make_shared<DispatchChannel>(list.size());
    // Dispatches without a claim; the token still names the retry count.
    for (Job& job : list) {
      AttemptIdentity attempt;
      attempt.attempt = static_cast<uint32_t>(std::max(job.retry_count, 0));
      job_channel->try_send(DispatchedJob{std::move(job), std::move(attempt)});
    }
    job_channel->close();
    auto run = std::make_shared<DispatchRun>();
    run->executor =
        InProcessExecutor::create(handles_of(registry, filters, steps),
                                  SharedObject::borrow(async_executor == Py_None ? nullptr : async_executor),
                                  static_cast<size_t>(blocking_limit), async_concurrency);
    if (stop_first != 0) run->executor->begin_stop();
    run->thread = std::thread(run->executor->start(job_channel, ResultSender(ch), nullptr));
    return capsule(run, kDispatchCapsule);
  });
}

TARVON_TESTING_API PyObject* tarvon_testing_join_dispatch(PyObject* handle) {
  auto run = from_capsule<DispatchRun>(handle, kDispatchCapsule);
  if (!run) return nullptr;
  if (run->thread.joinable()) {
    ReleaseGil released;
    run->thread.join();
  }
  if (!drain_native_logs()) return nullptr;
  Py_RETURN_NONE;
}

TARVON_TESTING_API PyObject* tarvon_testing_start_async_executor(PyObject* channel, PyObject* registry,
                                                                 Py_ssize_t async_concurrency, PyObject* steps) {
  return guarded([&]() -> PyObject* {
    auto ch = from_capsule<ResultsChannel>(channel, kChannelCapsule);
    if (!ch) return nullptr;
    return start_async_task_executor(ResultSender(ch), registry, async_concurrency, steps);
  });
}

// (PyJobPermit holding one of `permits` slots, the semaphore).
TARVON_TESTING_API PyObject* tarvon_testing_permit(Py_ssize_t permits) {
  return guarded([&]() -> PyObject* {
    auto sem = Semaphore::create(static_cast<size_t>(permits));
    Ref permit = Ref::steal(new_job_permit_object(sem->acquire()));
    Ref sem_obj = Ref::steal(capsule(sem, kSemaphoreCapsule));
    if (!permit || !sem_obj) return nullptr;
    return PyTuple_Pack(2, permit.get(), sem_obj.get());
  });
}

TARVON_TESTING_API PyObject* tarvon_testing_semaphore_available(PyObject* sem) {
  auto s = from_capsule<Semaphore>(sem, kSemaphoreCapsule);
  if (!s) return nullptr;
  return PyLong_FromSize_t(s->available());
}
