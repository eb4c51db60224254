#include "python/py_worker/supervisor.h"

#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "python/executor/task_runner.h"
#include "python/log_bridge.h"
#include "python/py/gil.h"
#include "python/py_worker/middleware.h"

namespace tarvon::py {
namespace {

constexpr std::chrono::milliseconds kPassWait{100};

}  // namespace

Supervisor::Supervisor(WorkerScheduler& scheduler, std::shared_ptr<WorkerRunState> state, std::string worker_id,
                       std::shared_ptr<TaskRunner> runner, std::thread runner_thread,
                       std::shared_ptr<std::atomic<bool>> runner_ended)
    : scheduler_(scheduler),
      state_(std::move(state)),
      worker_id_(std::move(worker_id)),
      runner_(std::move(runner)),
      runner_thread_(std::move(runner_thread)),
      runner_ended_(std::move(runner_ended)) {}

Supervisor::~Supervisor() {
  // finish() joins; this only guards a path that skipped it.
  if (runner_thread_.joinable()) {
    scheduler_.results_channel()->close();
    without_gil([&] { runner_thread_.join(); });
  }
}

bool Supervisor::runner_done() const { return runner_ended_->load() && scheduler_.check_run_flag(); }

WorkerEvent Supervisor::wait_event(bool check_stop, std::optional<TaskOutcome>& out) {
  ReleaseGil released;
  if (check_stop && state_->should_stop(worker_id_)) return WorkerEvent::Stop;
  const auto& results = scheduler_.results_channel();
  out = results->recv_for(kPassWait);
  if (out) return WorkerEvent::Outcome;
  return results->closed_and_empty() ? WorkerEvent::Disconnected : WorkerEvent::Timeout;
}

void Supervisor::handle_batch(TaskOutcome first) {
  std::vector<Result<ResultOutcome>> reports = without_gil([&] {
    std::vector<TaskOutcome> batch;
    batch.push_back(std::move(first));
    while (auto more = scheduler_.results_channel()->try_recv()) batch.push_back(std::move(*more));
    auto handled = scheduler_.handle_results(std::move(batch));
    // The settled jobs left room in the runner: the run loop may claim again
    // now instead of at its next timer.
    scheduler_.state().wake_signal()->notify();
    return handled;
  });
  for (const Result<ResultOutcome>& report : reports) {
    if (report) {
      dispatch_middleware_events(*report);
    } else {
      log_error(kWorkerLogTarget, "[tarvon] result handling error: " + report.error().message());
    }
  }
}

bool Supervisor::supervise() {
  for (;;) {
    drain_native_logs();
    std::optional<TaskOutcome> outcome;
    const WorkerEvent event = wait_event(true, outcome);
    if (PyErr_CheckSignals() < 0) return false;
    switch (event) {
      case WorkerEvent::Outcome:
        handle_batch(std::move(*outcome));
        break;
      case WorkerEvent::Timeout:
        if (runner_done()) return true;
        break;
      case WorkerEvent::Disconnected:
      case WorkerEvent::Stop:
        return true;
    }
  }
}

void Supervisor::stop_claiming() {
  without_gil([&] {
    scheduler_.request_shutdown();
    scheduler_.join();
    put_back_undispatched();
  });
}

bool Supervisor::drain(std::chrono::seconds bound, bool check_signals) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < bound) {
    drain_native_logs();
    std::optional<TaskOutcome> outcome;
    const WorkerEvent event = wait_event(false, outcome);
    if (check_signals && PyErr_CheckSignals() < 0) return false;
    if (event == WorkerEvent::Outcome) {
      handle_batch(std::move(*outcome));
    } else if (event == WorkerEvent::Disconnected || runner_done()) {
      return true;
    }
  }
  return true;
}

void Supervisor::put_back_undispatched() {
  const auto& jobs = scheduler_.dispatch_channel();
  const Storage& store = scheduler_.stores().store;
  const auto& ns = scheduler_.state().ns();
  while (auto job = jobs->try_recv()) {
    scheduler_.state().forget_in_flight(job->id);
    Result<void> back = store.clear_execution_claim(job->id, ns);
    if (back) back = store.reschedule_job(job->id, now_unix_ms(), ns);
    if (!back) log_error(kWorkerLogTarget, "[tarvon] could not put back job " + job->id + ": " + back.error().message());
  }
}

void Supervisor::close_and_join() {
  scheduler_.results_channel()->close();
  without_gil([&] {
    if (runner_thread_.joinable()) runner_thread_.join();
  });
  drain_native_logs();
}

}  // namespace tarvon::py
