// The supervising side of one worker run, on the thread that called
// run_worker: it waits for outcomes (at most 100 ms at a time, with the
// interpreter lock released), lets Python handle pending signals, settles
// outcomes in batches and runs the middleware hooks for them, and on the
// way out drains for a bounded time and tears the run down.
//
// The way out is the same on every path: supervise, stop_claiming, drain,
// finish. A signal handler that raises (Ctrl-C) ends supervise like a stop
// request; its exception is kept and raised again by run_worker once finish
// is done. An exception raised during the drain cuts the drain short.
//
// Its store calls obey the run's write deadline (RunDeadlines::writes,
// core/base/call_deadline.h): none before a stop, the stop plus the drain
// bound plus stop_writes_window() after it; and none of them waits more than
// kSupervisorStoreWait for a lock or the server, so that the thread comes
// back to let Python handle a signal (a stop) while the store is locked:
// what it could not write then is written again later, as below. A batch
// that writes results waits longer by their size (wait_for_write_of,
// core/base/call_deadline.h): a large write is slow, not a store away.
//
// Nothing that reaches the supervisor is lost:
//   - an outcome is settled even when a signal arrives in the same pass;
//   - an outcome whose write fails for a passing reason (the store locked,
//     a full disk, a lost connection) is written again with backoff while
//     the run lasts and, once a stop was asked for, until the drain bound
//     has passed; stopping wins over writing, so what is still unwritten
//     then stays claimed by this worker, orphan recovery (the next worker's
//     reaper) hands those jobs back, and run_worker raises the store's
//     error;
//   - jobs the runner never started, and claimed jobs the poller could not
//     put back, go back to pending (retried like outcomes); attempts still
//     running when the drain ends are handed back: their claim is released
//     and the job fails with "worker stopped before the job finished", one
//     attempt like any other (retried if it has retries left, else dead-
//     lettered, each with the result handler's one line); their late
//     outcome is dropped with the results channel. A runner whose jobs run
//     in child processes (prefork) has them end first: each after its job,
//     or killed once the drain bound and the run's grace have passed; what
//     the children reported by then is settled, and only the jobs of the
//     children killed are handed back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/worker_scheduler.h"
#include "python/py_worker/run_state.h"

namespace tarvon::py {

class TaskRunner;

inline constexpr const char* kWorkerStoppedText = "worker stopped before the job finished";

// The longest one store call of the supervising thread waits for a lock or
// for the server.
inline constexpr std::chrono::milliseconds kSupervisorStoreWait{1000};

enum class WorkerEvent { Outcome, Timeout, Disconnected, Stop };

class Supervisor {
 public:
  Supervisor(WorkerScheduler& scheduler, std::shared_ptr<WorkerRunState> state, std::string worker_id,
             std::shared_ptr<const RunDeadlines> deadlines, std::shared_ptr<TaskRunner> runner,
             std::thread runner_thread, std::shared_ptr<std::atomic<bool>> runner_ended, bool runner_ends_children);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until a stop, the end of the runner with nothing in flight, the
  // results channel losing every sender, or a signal handler raising.
  void supervise();
  // Tells the scheduler's run loop to stop and joins it (nothing is claimed
  // afterwards), tells the runner to start nothing more, then puts back to
  // pending the jobs no runner started.
  void stop_claiming();
  // Settles outcomes until the runner has ended with nothing in flight and
  // nothing left to write, the results channel has lost every sender,
  // `deadline` (the stop plus the drain bound, `bound`) has passed, or a
  // signal handler raised.
  void drain(std::chrono::seconds bound, std::chrono::steady_clock::time_point deadline);
  // Closes the results channel, settles what it still held, hands back the
  // attempts still running, writes the outcomes not yet written until
  // `deadline` (the run's write deadline), logs how many were left,
  // and joins the runner when it has ended, or when it runs its jobs in
  // child processes, which it stops within its own bound (else leaves it to
  // finish on its own).
  void finish(std::chrono::steady_clock::time_point deadline);
  // What finish left unwritten: the outcomes of jobs that ran (or were
  // handed back while running) and the put-backs of jobs that never
  // started, counted apart.
  // `unconfirmed`: the stop cut a claim short and the store could not be
  // asked what it holds under this worker's claims.
  struct LeftBehind {
    size_t outcomes = 0;
    size_t put_backs = 0;
    bool unconfirmed = false;
    bool any() const { return outcomes + put_backs > 0 || unconfirmed; }
  };
  // What finish left unwritten, and the store's last error for it.
  const LeftBehind& left_behind() const { return left_behind_; }
  const std::optional<CoreError>& last_write_error() const { return last_write_error_; }
  // Takes a pending exception (a signal handler's) aside: the first is kept
  // for restore_interrupt, later ones are dropped; each counts.
  bool take_interrupt();
  // True when a signal handler raised during the run; its exception is then
  // set again.
  bool restore_interrupt();

 private:
  // An outcome to write; `hand_back` ones are built from the in-flight
  // entry and get the job's retry limit from the store when written.
  struct Unwritten {
    TaskOutcome outcome;
    bool hand_back = false;
    uint32_t tries = 0;
    std::chrono::steady_clock::time_point next_try{};
  };

  // A claimed job that never started, to put back to pending; the dispatch
  // it was given, when it reached one.
  struct Unreturned {
    std::string id;
    // The claim it is put back under (its owner, attempt and epoch).
    ResultFence fence;
    std::optional<AttemptIdentity> attempt = std::nullopt;
    uint32_t tries = 0;
    std::chrono::steady_clock::time_point next_try{};
  };

  WorkerEvent wait_event(bool check_stop, std::optional<TaskOutcome>& out);
  // One pass: hand over native logs, wait, settle what arrived, write again
  // what is due, look at signals.
  WorkerEvent pass(bool check_stop);
  // Writes the batch; failures that pass go to unwritten_.
  void settle(std::vector<Unwritten> batch);
  // Settles `first` with every outcome already queued and, while the batch
  // is small, those that arrive within about a millisecond.
  void settle_queued(std::optional<TaskOutcome> first);
  // Writes the unwritten outcomes and puts back the jobs whose time came
  // (all of them with `all`).
  void retry_due(bool all);
  // Moves the jobs the runner will not start into unreturned_, with the
  // poller's refused put-backs.
  void take_undispatched();
  // Moves the jobs the poller could not put back into unreturned_.
  void take_refused_put_backs();
  void put_back(bool all);
  // After a stop that cut a claim short: reads which running jobs the store
  // holds under this worker's claims and puts back those not known here.
  // False, logged, when the store could not be asked.
  bool confirm_own_claims();
  void hand_back_running();
  // Has the runner end the children still running (past the drain and its
  // grace, or a second Ctrl-C cut them short) and settles what they report
  // until its run has ended: a child that completed its job has it
  // recorded, not handed back.
  void end_children();
  void drain_logs();
  bool runner_done() const;

  WorkerScheduler& scheduler_;
  std::shared_ptr<WorkerRunState> state_;
  const std::string worker_id_;
  std::shared_ptr<const RunDeadlines> deadlines_;
  std::shared_ptr<TaskRunner> runner_;
  std::thread runner_thread_;
  std::shared_ptr<std::atomic<bool>> runner_ended_;
  // The runner's jobs run in child processes: left to finish on their own,
  // they would outlive the worker and run beside the retries they were
  // handed back for.
  bool runner_ends_children_;
  std::vector<Unwritten> unwritten_;
  std::vector<Unreturned> unreturned_;
  LeftBehind left_behind_;
  std::optional<CoreError> last_write_error_;
  uint64_t interrupts_ = 0;
  PyObject* interrupt_type_ = nullptr;
  PyObject* interrupt_value_ = nullptr;
  PyObject* interrupt_tb_ = nullptr;
};

}  // namespace tarvon::py
