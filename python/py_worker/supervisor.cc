#include "python/py_worker/supervisor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/scheduler/store_health.h"
#include "python/executor/task_runner.h"
#include "python/log_bridge.h"
#include "python/py/gil.h"
#include "python/py_worker/middleware.h"

namespace tarvon::py {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPassWait{100};
constexpr std::chrono::milliseconds kFirstRewrite{100};
constexpr std::chrono::milliseconds kMaxRewrite{2000};
// A write still refused after this many tries is reported again.
constexpr uint32_t kReportEvery = 30;
// Group commit of outcomes: a batch smaller than kGatherTarget waits up to
// about kGatherWait for more before it is written. A completion's
// transaction writes about the same index pages for one job as for sixteen
// claimed together (the archive's, the live table's, the metrics'), and on
// SQLite at default settings, where a single-job claim runs while each job
// runs, outcomes otherwise arrive and are written one at a time: waiting a
// millisecond cuts the pages written per job by a fifth and leaves the
// write lock to the claims for longer. An outcome is written at most that
// much later; nothing waits for it but its reader.
constexpr size_t kGatherTarget = 8;
constexpr std::chrono::milliseconds kGatherWait{1};

// Failures after which an outcome is written again (store_failure_passes):
// the store was locked, full, unreachable or slow, or failed in a way of
// its own that is tried again until the drain bound.
bool passing_failure(const CoreError& e) { return store_failure_passes(e); }

std::chrono::milliseconds rewrite_delay(uint32_t tries) {
  const uint32_t doublings = std::min<uint32_t>(tries > 0 ? tries - 1 : 0, 5);
  return std::min(kFirstRewrite * (1 << doublings), kMaxRewrite);
}

// A hand-back failure completed from the stored job: its retries used and
// its limit. False when there is nothing to hand back (the job is gone or
// no longer running).
Result<bool> complete_hand_back(const Storage& store, const std::optional<std::string>& ns, TaskFailure& f) {
  auto job = store.get_job(f.job_id, ns);
  if (!job) return fail(job.error());
  if (!*job || (*job)->status != JobStatus::Running) return false;
  f.retry_count = (*job)->retry_count;
  f.max_retries = (*job)->max_retries;
  return true;
}

// A completion written again: whether the earlier write of this same
// attempt landed after all (its answer came too late, or never): the job
// is complete at that attempt. Then the write is done, and writing it again
// would only find the job gone and take the result for another claim's.
Result<bool> completion_landed(const Storage& store, const std::optional<std::string>& ns, const TaskSuccess& s) {
  if (!s.attempt) return false;
  auto job = store.get_job(s.job_id, ns);
  if (!job) return fail(job.error());
  return *job && (*job)->status == JobStatus::Complete &&
         (*job)->retry_count == static_cast<int32_t>(s.attempt->attempt);
}

// The bytes of a success's result that the store keeps (a longer result
// fails its attempt instead, and only its error is written).
uint64_t kept_result_bytes(const TaskOutcome& outcome, uint64_t bound) {
  const auto* success = std::get_if<TaskSuccess>(&outcome);
  if (!success || !success->result || success->result->size() > bound) return 0;
  return success->result->size();
}

}  // namespace

Supervisor::Supervisor(WorkerScheduler& scheduler, std::shared_ptr<WorkerRunState> state, std::string worker_id,
                       std::shared_ptr<const RunDeadlines> deadlines, std::shared_ptr<TaskRunner> runner,
                       std::thread runner_thread, std::shared_ptr<std::atomic<bool>> runner_ended,
                       bool runner_ends_children)
    : scheduler_(scheduler),
      state_(std::move(state)),
      worker_id_(std::move(worker_id)),
      deadlines_(std::move(deadlines)),
      runner_(std::move(runner)),
      runner_thread_(std::move(runner_thread)),
      runner_ended_(std::move(runner_ended)),
      runner_ends_children_(runner_ends_children) {}

Supervisor::~Supervisor() {
  // finish() joins or lets go; this only guards a path that skipped it.
  if (runner_thread_.joinable()) {
    scheduler_.results_channel()->close();
    without_gil([&] { runner_thread_.join(); });
  }
  Py_XDECREF(interrupt_type_);
  Py_XDECREF(interrupt_value_);
  Py_XDECREF(interrupt_tb_);
}

bool Supervisor::runner_done() const {
  return runner_ended_->load() && scheduler_.check_run_flag() && unwritten_.empty() && unreturned_.empty();
}

bool Supervisor::take_interrupt() {
  if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0) return false;
  if (interrupt_type_ == nullptr) {
    PyErr_Fetch(&interrupt_type_, &interrupt_value_, &interrupt_tb_);
  } else {
    PyErr_Clear();  // the first one is raised; a later one only ends the drain
  }
  ++interrupts_;
  return true;
}

bool Supervisor::restore_interrupt() {
  if (interrupt_type_ == nullptr) return false;
  PyErr_Restore(interrupt_type_, interrupt_value_, interrupt_tb_);
  interrupt_type_ = interrupt_value_ = interrupt_tb_ = nullptr;
  return true;
}

void Supervisor::drain_logs() {
  if (!drain_native_logs()) take_interrupt();
}

WorkerEvent Supervisor::wait_event(bool check_stop, std::optional<TaskOutcome>& out) {
  ReleaseGil released;
  if (check_stop && state_->should_stop(worker_id_)) return WorkerEvent::Stop;
  const auto& results = scheduler_.results_channel();
  out = results->recv_for(kPassWait);
  if (out) return WorkerEvent::Outcome;
  return results->closed_and_empty() ? WorkerEvent::Disconnected : WorkerEvent::Timeout;
}

void Supervisor::settle(std::vector<Unwritten> batch) {
  if (batch.empty()) return;
  std::vector<std::optional<Result<ResultOutcome>>> reports(batch.size());
  // The writes gave up at this thread's own short bound or at the stop:
  // what failed then is written again, and tells no outage (the poll loop,
  // which waits the outage bound, tells one that is there).
  bool cut_here = false;
  without_gil([&] {
    const Storage& store = scheduler_.stores().store;
    // A result the store keeps takes its time to write on a loaded machine:
    // the wait allows for the batch's result bytes, which a bound meant for
    // small calls would cut at every try (a stop still ends it at the drain).
    uint64_t result_bytes = 0;
    for (const Unwritten& item : batch) {
      result_bytes += kept_result_bytes(item.outcome, store.capabilities().max_payload_bytes);
    }
    const ScopedCallDeadline bounded(deadlines_->writes, wait_for_write_of(kSupervisorStoreWait, result_bytes));
    std::vector<TaskOutcome> outcomes;
    std::vector<size_t> index;
    std::vector<Result<ResultOutcome>> landed;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (const auto* success = std::get_if<TaskSuccess>(&batch[i].outcome); success && batch[i].tries > 0) {
        auto done = completion_landed(store, scheduler_.state().ns(), *success);
        if (!done) {
          reports[i] = fail(done.error());
          continue;
        }
        if (*done) {
          scheduler_.state().forget_in_flight(success->job_id, *success->attempt);
          reports[i] = ResultOutcome::completed(success->job_id, success->task_name, success->wall_time_ns);
          landed.push_back(*reports[i]);
          continue;
        }
      }
      if (batch[i].hand_back) {
        auto& failure = std::get<TaskFailure>(batch[i].outcome);
        auto live = complete_hand_back(store, scheduler_.state().ns(), failure);
        if (!live) {
          reports[i] = fail(live.error());
          continue;
        }
        if (!*live) {
          if (failure.attempt) scheduler_.state().forget_in_flight(failure.job_id, *failure.attempt);
          reports[i] = ResultOutcome::superseded(failure.job_id);
          continue;
        }
      }
      // A copy: the outcome is written again when this write fails.
      outcomes.push_back(batch[i].outcome);
      index.push_back(i);
    }
    scheduler_.count_outcomes(landed);
    std::vector<Result<ResultOutcome>> handled = scheduler_.handle_results(std::move(outcomes));
    for (size_t k = 0; k < index.size(); ++k) reports[index[k]] = std::move(handled[k]);
    // The settled jobs left room in the runner: the run loop may claim again
    // now instead of at its next timer.
    scheduler_.state().wake_signal()->notify();
    cut_here = bounded.cut_since().has_value() || call_deadline::stopped();
  });
  const auto now = SteadyClock::now();
  for (size_t i = 0; i < batch.size(); ++i) {
    Unwritten& item = batch[i];
    const Result<ResultOutcome>& report = *reports[i];
    const std::string& job_id = outcome_job_id(item.outcome);
    if (report) {
      if (item.tries > 0) {
        log_info(kWorkerLogTarget, "[tarvon] the outcome of job " + job_id + " was written after " +
                                       std::to_string(item.tries + 1) + " tries");
      }
      dispatch_middleware_events(*report);
      take_interrupt();
      continue;
    }
    if (!passing_failure(report.error())) {
      log_error(kWorkerLogTarget, "[tarvon] result handling error: " + report.error().message());
      continue;
    }
    last_write_error_ = report.error();
    ++item.tries;
    // A store that is away is the outage's, told once by the run's store
    // health: this job's line is DEBUG then, as it is for a write cut here.
    const int64_t mono = monotonic_now_ms();
    const bool outage = !cut_here && scheduler_.state().store_health().note_outside_failure(
                                         report.error(), mono, unanswered_since(mono));
    if (item.tries % kReportEvery == 1) {
      log(outage || cut_here ? LogLevel::Debug : LogLevel::Warn, kWorkerLogTarget,
          "[tarvon] the outcome of job " + job_id + " is not written yet (" + std::to_string(item.tries) +
              (item.tries == 1 ? " try" : " tries") + "); trying again: " + report.error().message());
    }
    item.next_try = now + rewrite_delay(item.tries);
    unwritten_.push_back(std::move(item));
  }
}

void Supervisor::settle_queued(std::optional<TaskOutcome> first) {
  std::vector<Unwritten> batch;
  if (first) batch.push_back(Unwritten{std::move(*first)});
  const auto& results = scheduler_.results_channel();
  while (auto more = results->try_recv()) batch.push_back(Unwritten{std::move(*more)});
  if (!batch.empty() && batch.size() < kGatherTarget) {
    without_gil([&] {
      // The jobs whose outcomes are here left their runner: the run loop may
      // fill the room now rather than after the write.
      scheduler_.state().wake_signal()->notify();
      const auto until = SteadyClock::now() + kGatherWait;
      while (batch.size() < kGatherTarget && SteadyClock::now() < until) {
        auto more = results->recv_for(kGatherWait);
        if (!more) {
          if (results->closed_and_empty()) break;  // the runner is done: nothing more comes
          continue;
        }
        batch.push_back(Unwritten{std::move(*more)});
      }
    });
  }
  settle(std::move(batch));
}

void Supervisor::retry_due(bool all) {
  const auto now = SteadyClock::now();
  std::vector<Unwritten> due;
  std::vector<Unwritten> later;
  for (Unwritten& item : unwritten_) (all || item.next_try <= now ? due : later).push_back(std::move(item));
  unwritten_ = std::move(later);
  settle(std::move(due));
  put_back(all);
}

WorkerEvent Supervisor::pass(bool check_stop) {
  drain_logs();
  take_refused_put_backs();
  std::optional<TaskOutcome> outcome;
  const WorkerEvent event = wait_event(check_stop, outcome);
  // Settled before the signals are looked at: an outcome that arrives with
  // a Ctrl-C is written like any other.
  if (outcome) settle_queued(std::move(outcome));
  retry_due(false);
  take_interrupt();
  return event;
}

void Supervisor::supervise() {
  const uint64_t before = interrupts_;
  for (;;) {
    const WorkerEvent event = pass(true);
    if (interrupts_ != before) return;
    switch (event) {
      case WorkerEvent::Outcome:
        break;
      case WorkerEvent::Timeout:
        if (runner_done()) return;
        // The run loop stopped for a store that keeps failing (or whose file
        // was replaced): what is unwritten cannot wait for it.
        if (scheduler_.state().store_health().gave_up()) return;
        break;
      case WorkerEvent::Disconnected:
      case WorkerEvent::Stop:
        return;
    }
  }
}

void Supervisor::stop_claiming() {
  without_gil([&] {
    scheduler_.request_shutdown();
    scheduler_.join();
  });
  runner_->begin_stop();
  take_undispatched();
  put_back(true);
}

void Supervisor::drain(std::chrono::seconds bound, std::chrono::steady_clock::time_point deadline) {
  log_info(kWorkerLogTarget, "[tarvon] stopping: waiting at most " + std::to_string(bound.count()) +
                                 " s for running jobs");
  drain_logs();
  const uint64_t before = interrupts_;
  while (SteadyClock::now() < deadline) {
    // Jobs the runner gives up after the stop reach it a little later.
    take_undispatched();
    const WorkerEvent event = pass(false);
    if (interrupts_ != before) return;
    if (event == WorkerEvent::Disconnected || (event == WorkerEvent::Timeout && runner_done())) return;
  }
}

void Supervisor::take_undispatched() {
  std::vector<DispatchedJob> jobs = runner_->take_unstarted();
  while (auto job = scheduler_.dispatch_channel()->try_recv()) jobs.push_back(std::move(*job));
  for (DispatchedJob& d : jobs) {
    ResultFence fence{d.attempt.owner, static_cast<int32_t>(d.attempt.attempt), d.attempt.epoch};
    unreturned_.push_back(Unreturned{std::move(d.job.id), std::move(fence), std::move(d.attempt)});
  }
  take_refused_put_backs();
}

void Supervisor::take_refused_put_backs() {
  for (UnreturnedJob& job : scheduler_.state().take_unreturned()) {
    unreturned_.push_back(Unreturned{std::move(job.id), std::move(job.fence)});
  }
}

void Supervisor::put_back(bool all) {
  if (unreturned_.empty()) return;
  const auto now = SteadyClock::now();
  std::vector<Unreturned> still;
  without_gil([&] {
    const ScopedCallDeadline bounded(deadlines_->writes, kSupervisorStoreWait);
    const Storage& store = scheduler_.stores().store;
    const auto& ns = scheduler_.state().ns();
    // Once the store cannot take any work, the rest wait for their next try
    // instead of each waiting out the same lock or outage.
    bool store_away = false;
    for (Unreturned& job : unreturned_) {
      if (store_away || (!all && job.next_try > now)) {
        still.push_back(std::move(job));
        continue;
      }
      // One step, fenced on the claim the job was given: a try whose answer
      // was lost but which landed finds the job no longer this attempt's.
      Result<void> back = store.put_back_claimed(job.id, job.fence, now_unix_ms(), ns);
      if (!back && back.error().kind() == CoreError::Kind::ClaimLost) back = Result<void>{};
      if (back) {
        if (job.attempt) scheduler_.state().forget_in_flight(job.id, *job.attempt);
        continue;
      }
      last_write_error_ = back.error();
      store_away = store_unavailable(back.error());
      if (job.tries % kReportEvery == 0) {
        log_error(kWorkerLogTarget, "[tarvon] could not put back job " + job.id + ": " + back.error().message());
      }
      ++job.tries;
      job.next_try = now + rewrite_delay(job.tries);
      still.push_back(std::move(job));
    }
  });
  unreturned_ = std::move(still);
}

bool Supervisor::confirm_own_claims() {
  std::optional<Result<std::vector<Job>>> held;
  without_gil([&] {
    const ScopedCallDeadline bounded(deadlines_->writes, kSupervisorStoreWait);
    held = scheduler_.stores().store.jobs_claimed_by(worker_id_, scheduler_.state().ns());
  });
  if (!*held) {
    last_write_error_ = held->error();
    log_error(kWorkerLogTarget, "[tarvon] stopping: the stop cut a claim short and the store could not be asked "
                                "which jobs it holds under this worker's claims; any it holds stay claimed until "
                                "orphan recovery hands them back: " + held->error().message());
    return false;
  }
  size_t found = 0;
  for (Job& job : **held) {
    // Outcomes still to write and put-backs still to make are known.
    const bool known =
        std::any_of(unwritten_.begin(), unwritten_.end(),
                    [&](const Unwritten& u) { return outcome_job_id(u.outcome) == job.id; }) ||
        std::any_of(unreturned_.begin(), unreturned_.end(), [&](const Unreturned& u) { return u.id == job.id; });
    if (known) continue;
    unreturned_.push_back(Unreturned{job.id, ResultFence{worker_id_, job.retry_count, std::nullopt}});
    ++found;
  }
  if (found > 0) {
    // Nothing is lost and nothing runs twice: a line of the stop's, like
    // the store's for a claim whose answer was lost.
    log_info(kWorkerLogTarget, "[tarvon] stopping: the stop cut a claim short after the store took it; jobs it "
                               "claimed, put back: " + std::to_string(found));
    put_back(true);
  }
  return true;
}

void Supervisor::hand_back_running() {
  std::vector<Unwritten> batch;
  for (auto& [job_id, entry] : scheduler_.state().in_flight().entries()) {
    AttemptIdentity attempt = attempt_of(entry);
    const bool never_started = std::any_of(unreturned_.begin(), unreturned_.end(), [&](const Unreturned& u) {
      return u.id == job_id && (!u.attempt || *u.attempt == attempt);
    });
    if (never_started) continue;
    // The result handler logs what becomes of the job (a retry, or the dead
    // letters for a job out of retries) once the failure is written.
    // Retries used and the limit come from the stored job when it is written;
    // the fence is the dispatch's own.
    TaskFailure f{job_id, kWorkerStoppedText, entry.task_name, 0, static_cast<int32_t>(entry.attempt), 0, true, false,
                  std::move(attempt)};
    batch.push_back(Unwritten{std::move(f), true});
  }
  settle(std::move(batch));
}

void Supervisor::end_children() {
  runner_->shutdown();
  while (!runner_ended_->load()) pass(false);
}

void Supervisor::finish(std::chrono::steady_clock::time_point deadline) {
  if (runner_ends_children_) end_children();
  const auto& results = scheduler_.results_channel();
  // What is queued arrived in time; a runner blocked on a full channel gets
  // its outcome in while the queue empties, before the close.
  settle_queued(std::nullopt);
  results->close();
  settle_queued(std::nullopt);
  take_undispatched();
  put_back(true);
  hand_back_running();
  // Known outcomes are written again while the drain bound lasts. Past it,
  // stopping wins: what is still unwritten stays claimed by this worker,
  // and orphan recovery (the next worker's reaper) hands those jobs back.
  auto write_until_deadline = [&] {
    while ((!unwritten_.empty() || !unreturned_.empty()) && SteadyClock::now() < deadline) {
      without_gil([] { std::this_thread::sleep_for(kPassWait); });
      retry_due(false);
      drain_logs();
      take_interrupt();
    }
  };
  write_until_deadline();
  // A claim the stop cut short may have been taken by the store all the
  // same: what the store still holds under this worker's claims, beyond
  // what is known here, is put back too.
  if (scheduler_.state().claim_cut() && !confirm_own_claims()) left_behind_.unconfirmed = true;
  write_until_deadline();
  if (!unwritten_.empty() || !unreturned_.empty()) {
    left_behind_.outcomes = unwritten_.size();
    left_behind_.put_backs = unreturned_.size();
    log_error(kWorkerLogTarget, "[tarvon] stopping: " + std::to_string(left_behind_.outcomes) +
                                    " outcomes could not be written and " + std::to_string(left_behind_.put_backs) +
                                    " jobs that never started could not be put back by the drain bound; their jobs "
                                    "stay claimed until orphan recovery hands them back" +
                                    (last_write_error_ ? ": " + last_write_error_->message() : std::string()));
    unwritten_.clear();
    unreturned_.clear();
  }
  if (runner_ended_->load() || runner_ends_children_) {
    // A pool's run ends once its children are gone: each gets its shutdown
    // frame and is killed if it has not exited within the pool's bound.
    without_gil([&] { runner_thread_.join(); });
  } else {
    // Tasks still running finish on their own; their outcomes have nowhere
    // to go and the jobs were handed back.
    runner_thread_.detach();
  }
  drain_logs();
}

}  // namespace tarvon::py
