#include "python/executor/in_process_executor.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/base/log.h"
#include "python/executor/attempt_token.h"
#include "python/executor/blocking_pool.h"
#include "python/executor/py_error.h"
#include "python/py/convert.h"
#include "python/py/gil.h"
#include "python/py_job_permit.h"

namespace tarvon::py {
namespace {

// How long one wait for a job lasts before the loop looks again; closing
// the channel wakes the wait at once, so this only bounds a lost wakeup.
constexpr std::chrono::milliseconds kJobWait{1000};

PyObject* optional_text(const std::optional<std::string>& v) {
  return py_optional(v, [](const std::string& s) { return py_str(s); });
}

// Calls submit_job; the error display when it (or making the permit object)
// fails. Needs the interpreter lock.
std::optional<std::string> call_submit_job(PyObject* executor, const DispatchedJob& dispatched, Permit permit) {
  const Job& job = dispatched.job;
  // Failing to make the object drops the permit, which gives it back at once.
  Ref permit_obj = Ref::steal(new_job_permit_object(std::move(permit)));
  Ref result;
  if (permit_obj) {
    Ref submit = Ref::steal(PyObject_GetAttrString(executor, "submit_job"));
    Ref args = submit ? Ref::steal(Py_BuildValue("(NNNNNNONN)", py_str(job.id), py_str(job.task_name),
                                                 py_bytes(job.payload), py_int(job.retry_count),
                                                 py_int(job.max_retries), py_str(job.queue), permit_obj.get(),
                                                 optional_text(job.metadata), attempt_token(dispatched.attempt)))
                      : Ref();
    if (args) result = Ref::steal(PyObject_Call(submit.get(), args.get(), nullptr));
  }
  if (result) return std::nullopt;
  PyErrorParts error = fetch_error();
  return error_display(error);
}

}  // namespace

std::shared_ptr<InProcessExecutor> InProcessExecutor::create(TaskHandles handles, SharedObject async_executor,
                                                             size_t blocking_limit, int64_t async_concurrency) {
  const size_t async_limit = static_cast<size_t>(std::max<int64_t>(async_concurrency, 1));
  return std::shared_ptr<InProcessExecutor>(new InProcessExecutor(
      std::move(handles), std::move(async_executor), std::max<size_t>(blocking_limit, 1), async_limit));
}

std::function<void()> InProcessExecutor::start(std::shared_ptr<DispatchChannel> jobs, ResultSender results,
                                               const StartCheck* check) {
  auto self = shared_from_this();
  return [self, jobs = std::move(jobs), results = std::move(results), check] {
    self->run_dispatch_loop(*jobs, results, check);
  };
}

std::optional<bool> InProcessExecutor::lookup_coroutine_task(const std::string& task_name) const {
  AcquireGil gil;
  PyObject* registry = handles_.registry.get();
  std::optional<bool> coroutine;
  if (registry != nullptr && PyDict_Check(registry)) {
    Ref key = Ref::steal(py_str(task_name));
    Ref fn = key ? Ref::borrow(PyDict_GetItemWithError(registry, key.get())) : Ref();
    if (fn) {
      Ref flag = Ref::steal(PyObject_GetAttrString(fn.get(), "_tarvon_is_async"));
      coroutine = flag && flag.get() == Py_True;
    }
  }
  PyErr_Clear();
  return coroutine;
}

bool InProcessExecutor::is_coroutine_job(const Job& job) const {
  {
    std::lock_guard<std::mutex> lock(kinds_mu_);
    if (auto known = kinds_.find(job.task_name); known != kinds_.end()) return known->second;
  }
  // A task that is not registered (yet) runs as an ordinary one, whose
  // call reports it missing; it is looked up again next time.
  const std::optional<bool> kind = lookup_coroutine_task(job.task_name);
  if (!kind) return false;
  std::lock_guard<std::mutex> lock(kinds_mu_);
  kinds_.emplace(job.task_name, *kind);
  return *kind;
}

void InProcessExecutor::submit_coroutine_job(const DispatchedJob& dispatched, Permit permit,
                                             const ResultSender& results) const {
  std::optional<std::string> error;
  {
    AcquireGil gil;
    error = call_submit_job(async_executor_.get() != nullptr ? async_executor_.get() : Py_None, dispatched,
                            std::move(permit));
  }
  if (!error) return;
  const Job& job = dispatched.job;
  log_error(kPoolLogTarget, "[tarvon] Failed to submit async task " + job.task_name + " [" + job.id + "]: " + *error);
  TaskFailure failure;
  failure.job_id = job.id;
  failure.error = "async submit error: " + *error;
  failure.task_name = job.task_name;
  failure.wall_time_ns = 0;
  failure.retry_count = job.retry_count;
  failure.max_retries = job.max_retries;
  failure.should_retry = true;
  failure.timed_out = false;
  failure.attempt = dispatched.attempt;
  results.send(std::move(failure));
}

bool InProcessExecutor::begin_stop() {
  const bool already = stop_.exchange(true);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& semaphore : semaphores_) semaphore->close();
  return already;
}

std::vector<DispatchedJob> InProcessExecutor::take_unstarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(unstarted_, {});
}

void InProcessExecutor::keep_unstarted(DispatchedJob job) {
  std::lock_guard<std::mutex> lock(mu_);
  unstarted_.push_back(std::move(job));
}

void InProcessExecutor::run_dispatch_loop(DispatchChannel& jobs, const ResultSender& results,
                                          const StartCheck* check) {
  KeepThreadState keep;
  const auto blocking = Semaphore::create(blocking_limit_);
  const auto async = Semaphore::create(async_limit_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    semaphores_.push_back(blocking);
    semaphores_.push_back(async);
    if (stop_.load()) {
      blocking->close();
      async->close();
    }
  }
  BlockingPool pool(blocking_limit_);
  for (;;) {
    std::optional<DispatchedJob> job = jobs.recv_for(kJobWait);
    if (!job) {
      if (jobs.closed_and_empty()) break;
      continue;
    }
    // After a stop nothing starts, not even a job already taken: it goes
    // back to the supervisor, which puts it back to pending.
    if (stop_.load()) {
      keep_unstarted(std::move(*job));
      continue;
    }
    const bool coroutine = is_coroutine_job(job->job);
    Permit permit = (coroutine ? async : blocking)->acquire();
    if (!permit.held()) {  // the stop came while this job waited for a permit
      keep_unstarted(std::move(*job));
      continue;
    }
    // Checked once the permit is held: the wait for it counts too. The
    // check may have waited on the store while the stop came.
    const StartVerdict verdict = check != nullptr ? check->may_start(*job) : StartVerdict::Start;
    if (verdict == StartVerdict::Drop) continue;
    if (verdict == StartVerdict::Cancel) {
      results.send(cancelled_unstarted(*job));
      continue;
    }
    if (verdict == StartVerdict::Keep || stop_.load()) {
      keep_unstarted(std::move(*job));
      continue;
    }
    if (coroutine) {
      submit_coroutine_job(*job, std::move(permit), results);
      continue;
    }
    pool.submit([handles = handles_, job = std::move(*job), results, permit = std::move(permit)]() mutable {
      run_blocking_task(handles, job, results, std::move(permit));
    });
  }
  // Nobody receives any more: the poller learns it at its next send.
  jobs.close();
  pool.join();
}

}  // namespace tarvon::py
