/*
 * Runs a worker's scheduler loop on one thread while the caller's threads settle what the jobs
 * report. Claimed jobs leave through the dispatch channel, and their outcomes come back through
 * the results channel to drain_results, which passes them to handle_results for settling and
 * counting. The loop, the maintenance tick and the settling all work on the same state_, while
 * counts_mu_ guards just the tallies and thread_mu_ the starting and joining. A predecessor's
 * claims are handed back before start(), and a stop is requested before join().
 */
#include "core/scheduler/worker_scheduler.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/scheduler/batch_completion.h"
#include "core/scheduler/random_source.h"
#include "core/scheduler/register_breakers.h"
#include "core/scheduler/scheduler_loop.h"
#include "core/scheduler/wake_listener.h"

namespace tarvon {
namespace {

// Four workers give 8 and zero gives 1; above SIZE_MAX / 2 doubling would wrap around, so the
// capacity stays at SIZE_MAX.
size_t channel_capacity(size_t workers) { return std::max<size_t>(1, workers > SIZE_MAX / 2 ? SIZE_MAX : 2 * workers); }

constexpr const char* kResultsTarget = "tarvon_core::scheduler::results";

// The caller holds counts_mu_, as counts is updated without a lock here. A report that failed to
// settle counts as other and leaves no log line.
void count_and_log(const Result<ResultOutcome>& report, OutcomeCounts& counts) {
  if (!report) {
    ++counts.other;
    return;
  }
  const ResultOutcome& o = *report;
  std::string what;
  switch (o.kind) {
    case ResultOutcomeKind::Completed: ++counts.completed; what = "completed"; break;
    case ResultOutcomeKind::Retrying: ++counts.retried; what = "failed, will retry: " + o.error; break;
    case ResultOutcomeKind::Dead: ++counts.dead; what = "failed, moved to the dead-letter queue: " + o.error; break;
    case ResultOutcomeKind::Cancelled: ++counts.cancelled; what = "cancelled"; break;
    case ResultOutcomeKind::Superseded: ++counts.other; what = "superseded"; break;
    case ResultOutcomeKind::Sleeping: ++counts.other; what = "sleeping"; break;
  }
  if (log_enabled(LogLevel::Debug)) {
    log_debug(kResultsTarget, "[tarvon] job " + o.job_id + (o.task_name.empty() ? "" : " (" + o.task_name + ")") +
                                  " " + what);
  }
}

}  // namespace

Result<std::unique_ptr<WorkerScheduler>> WorkerScheduler::create(const Storage& store,
                                                                  WorkerSchedulerOptions options) {
  if (options.worker_id.empty()) return fail(CoreError::config("a worker scheduler needs a worker id"));
  // Read before the options are moved away. The scheduler keeps a reference, so a clock passed in
  // must outlive it.
  Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  return std::unique_ptr<WorkerScheduler>(new WorkerScheduler(store, std::move(options), clock));
}

// Members initialize in declaration order, which the stores rely on: stores_ must exist before
// poll_store_ and result_store_ are built from it. The body then uses the option lists that no
// initializer has moved from.
WorkerScheduler::WorkerScheduler(const Storage& store, WorkerSchedulerOptions options, Clock& clock)
    : clock_(clock),
      push_dispatch_(options.push_dispatch),
      stores_(store),
      state_(std::move(options.queues), options.config, options.ns, options.worker_id, clock.monotonic_ms()),
      poll_store_(stores_, clock),
      result_store_(stores_, clock),
      events_(std::move(options.events)),
      dispatch_(std::make_shared<DispatchChannel>(channel_capacity(options.workers))),
      results_(std::make_shared<ResultsChannel>(channel_capacity(options.workers))),
      maintenance_(std::move(options.maintenance)),
      retention_(std::move(options.retention)),
      upkeep_options_(std::move(options.upkeep)),
      reap_gate_(std::make_shared<ReapGate>(clock.monotonic_ms())),
      judge_(options.liveness_judge ? std::move(options.liveness_judge) : std::make_shared<LivenessJudge>()) {
  for (auto& [task, config] : options.tasks) {
    register_circuit_breakers(state_, stores_.breaker_store, task, std::move(config));
  }
  for (auto& [queue, config] : options.queue_configs) state_.set_queue_config(queue, std::move(config));
  for (const CodelQueueSettings& c : options.codel) state_.codel().configure(c.queue, c.target_ms, c.interval_ms);
  for (const std::string& queue : options.lifo_queues) state_.set_lifo(queue);
}

// The request comes first, since join() alone would wait for a loop that nobody told to end.
// Without a start() there is no thread to join and both calls return.
WorkerScheduler::~WorkerScheduler() {
  request_shutdown();
  join();
}

Result<void> WorkerScheduler::start(std::function<bool()> maintenance) {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // started_ is never cleared, so a scheduler that was stopped and joined cannot be started again.
  if (started_) return fail(CoreError::scheduler("the worker scheduler is already started"));
  started_ = true;
  if (push_dispatch_ && !*push_dispatch_) state_.disable_push_dispatch();
  if (push_dispatch_ && *push_dispatch_) {
    state_.set_wake_listener(start_wake_listener(stores_.store, state_.ns(), state_.queues()));
  }
  dispatch_->add_sender();
  // The run's own tick asks its upkeep thread for the retention passes.
  if (!maintenance && maintenance_ && retention_) start_upkeep();
  // Created last, because the new thread reads upkeep_ and the wake listener setting without
  // taking thread_mu_; both must be in place before it runs.
  thread_ = std::thread([this, m = std::move(maintenance)]() mutable { run_thread(std::move(m)); });
  return {};
}

void WorkerScheduler::run_thread(std::function<bool()> maintenance) {
  // After a stop a claim is of no use: one waiting for a lock gives up.
  const ScopedCallDeadline bounded(claim_deadline_);
  // A tick given to start() wins; without one and without maintenance settings the function stays
  // empty.
  if (!maintenance && maintenance_) maintenance = [this] { return run_maintenance_tick(); };
  PollContext ctx{state_, poll_store_, clock_, thread_random(), events_.get(), stores_.store.capabilities(),
                  reap_gate_.get()};
  StartListener start_listener = [this] { return start_wake_listener(stores_.store, state_.ns(), state_.queues()); };
  run_scheduler_loop(ctx, dispatch_, maintenance, start_listener);
  // The run is over: so is a retention pass under way (before its next
  // batch; its store calls already give up at the stop's deadline).
  if (upkeep_) upkeep_->request_stop();
}

// Needs maintenance_ and retention_ to be set, as the pass dereferences both on the upkeep thread.
void WorkerScheduler::start_upkeep() {
  // Its own handle on the store: the same backend and pools, no state
  // shared with the worker thread's calls.
  const Storage store = stores_.store.clone();
  auto pass = [this, store] {
    return run_retention_pass(RetentionContext{store, state_.identity(), state_.ns(), clock_, *maintenance_,
                                               *retention_, latch_, &state_.store_health()});
  };
  auto leave = [this, store] { leave_retention_election(store, state_.identity()); };
  // Works on a copy, so the defaults filled in below leave the run's own options as they were.
  UpkeepOptions options = upkeep_options_;
  const RetentionWindows windows = effective_retention_windows(maintenance_->retention, maintenance_->result_ttl_ms);
  if (!options.behind_after) options.behind_after = retention_behind_after(windows);
  // The archive's oldest job judged by its window against that window plus
  // behind_after; a store that does not answer leaves the judgement to time.
  const std::optional<int64_t> window = windows.archived_jobs_ttl_ms;
  if (!options.headroom && window && *window >= 0 && options.behind_after) {
    const int64_t bound =
        sat_add(*window, std::chrono::duration_cast<std::chrono::milliseconds>(*options.behind_after).count());
    // Time left until the oldest job passes the bound. With a window of 10,000 ms and behind_after
    // of 2,000 the bound is 12,000: a job at 100,000 has 7,000 left at 105,000 and -3,000 at
    // 115,000.
    options.headroom = [this, store, bound]() -> std::optional<std::chrono::milliseconds> {
      auto oldest = store.oldest_archived_by_window();
      if (!oldest) {
        log_debug(kMaintenanceTarget, "reading the archive's oldest job failed: " + oldest.error().message());
        return std::nullopt;
      }
      // Here the store did answer, but it has no job to judge.
      if (!*oldest) return std::nullopt;
      return std::chrono::milliseconds(sat_sub(sat_add(**oldest, bound), clock_.now_ms()));
    };
  }
  upkeep_ = std::make_unique<Upkeep>(std::move(pass), claim_deadline_, std::move(options), std::move(leave));
}

std::optional<UpkeepPassCounts> WorkerScheduler::upkeep_counts() const {
  if (!upkeep_) return std::nullopt;
  return upkeep_->counts();
}

bool WorkerScheduler::run_maintenance_tick() {
  if (!maintenance_) return false;
  // A store that cannot be reached is left alone until the poller's next
  // try: the tick would only add attempts to the outage.
  if (!state_.store_health().may_try(clock_.monotonic_ms())) return false;
  // A store whose file was removed or replaced: the work of this process
  // would go to a file no one else sees (or to a stranger's).
  if (auto same = stores_.store.verify_identity(); !same) {
    log_error(kMaintenanceTarget, "[tarvon] " + same.error().text() + "; stopping the worker");
    // Waking the loop through the shutdown signal ends the run from inside its own tick. Unlike
    // request_shutdown, this does not touch claim_deadline_.
    state_.store_health().stop(same.error());
    state_.shutdown_signal()->notify();
    return false;
  }
  // The tick waits for the store no longer in all than a poll round: a
  // store that stops answering begins its outage here as in a round.
  const ScopedCallDeadline answer(std::chrono::steady_clock::now() + store_answer_wait());
  ResultContext results{state_, result_store_, clock_, thread_random()};
  // The context is rebuilt for each tick, while counters_ and latch_ carry over from one to the
  // next; latch_ is also used by the upkeep thread's pass.
  MaintenanceContext ctx{state_, stores_.store, results, clock_, *maintenance_, retention_.get(), latch_,
                         events_.get(), reap_gate_.get(), *judge_, upkeep_.get()};
  return run_maintenance(ctx, counters_);
}

size_t WorkerScheduler::hand_back_predecessor_claims(std::map<std::string, size_t>* by_owner) {
  if (!maintenance_) return 0;
  ResultContext results{state_, result_store_, clock_, thread_random()};
  // The same context as a tick's, but with a null upkeep, since that thread does not exist before
  // start().
  MaintenanceContext ctx{state_, stores_.store, results, clock_, *maintenance_, retention_.get(), latch_,
                         events_.get(), reap_gate_.get(), *judge_, nullptr};
  // The qualifier is needed: the unqualified name would find this member and call itself.
  return tarvon::hand_back_predecessor_claims(ctx, by_owner);
}

void WorkerScheduler::request_shutdown() {
  // The deadline is set before the signal, so a loop that wakes already finds its store calls
  // bounded. It only moves earlier, so repeating the request does not extend it.
  claim_deadline_->set_at_most(std::chrono::steady_clock::now());
  state_.shutdown_signal()->notify();
}

void WorkerScheduler::join() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // The worker thread goes first because run_thread asks the upkeep thread to stop as its last
  // step; joining upkeep_ first could wait on a thread not yet told to end. Once joined, the
  // thread is no longer joinable, so a second call skips it.
  if (thread_.joinable()) thread_.join();
  if (upkeep_) upkeep_->join();
}

std::vector<Result<ResultOutcome>> WorkerScheduler::handle_results(std::vector<TaskOutcome> outcomes) {
  ResultContext ctx{state_, result_store_, clock_, thread_random()};
  auto reports = handle_result_batch(ctx, std::move(outcomes), events_.get());
  // Taken after the batch is settled, so store work does not hold up outcome_counts().
  std::lock_guard<std::mutex> lock(counts_mu_);
  for (const auto& report : reports) count_and_log(report, counts_);
  return reports;
}

// Not for reports returned by handle_results: those are counted already and would count twice.
void WorkerScheduler::count_outcomes(const std::vector<Result<ResultOutcome>>& reports) {
  if (reports.empty()) return;
  std::lock_guard<std::mutex> lock(counts_mu_);
  for (const auto& report : reports) count_and_log(report, counts_);
}

// Copies under the lock, so the tallies in one answer belong together.
OutcomeCounts WorkerScheduler::outcome_counts() const {
  std::lock_guard<std::mutex> lock(counts_mu_);
  return counts_;
}

ResultBatch WorkerScheduler::drain_results(std::chrono::milliseconds wait, size_t max_batch) {
  ResultBatch batch;
  std::vector<TaskOutcome> outcomes;
  // Just this receive waits; the ones below take what is already there. With 300 outcomes queued
  // and the default limit, one call settles 256 and the next 44.
  auto first = results_->recv_for(wait);
  if (!first) return batch;
  outcomes.push_back(std::move(*first));
  // A max_batch of 0 acts like 1, as the first outcome is already taken.
  while (outcomes.size() < std::max<size_t>(1, max_batch)) {
    auto more = results_->try_recv();
    if (!more) break;
    outcomes.push_back(std::move(*more));
  }
  // The ids are read before the outcomes are moved into handle_results. Its reports keep the same
  // order, so entry i of both lists concerns the same job.
  for (const TaskOutcome& o : outcomes) batch.job_ids.push_back(outcome_job_id(o));
  batch.reports = handle_results(std::move(outcomes));
  return batch;
}

}  // namespace tarvon
