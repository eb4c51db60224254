// PreforkPool: the task runner of `run_worker(pool="prefork")`. It runs each
// dispatched job in one of a fixed number of child Python processes
// (child.h), one job per child at a time, on the least busy child (fewest
// jobs in flight; the lowest index among equals). A job is only handed to a
// child that is free: while every child runs one the dispatch loop waits.
//
// Threads of one run: the dispatch loop (the caller's thread: it spawns the
// children and writes jobs to them, so a slow child start never stalls the
// poller), one reader per live child ("tarvon-prefork-reader-{i}": routes
// the child's answers to the results channel, each naming the dispatch the
// child was given; refuses a step commit under a lease no longer the job's),
// "tarvon-prefork-cancel-router" (writes cancel frames to the child that
// runs the job) and "tarvon-prefork-watchdog" (every 250 ms kills the child
// of a job past its timeout and reports "job timed out after {}ms").
//
// Every job the pool starts gets exactly one outcome: the child's answer,
// the watchdog's timeout, or a retryable failure when the child died under
// it. A job the child never read (its frame could not be written, or the
// pipe of a child that died still holds it) was never started: it is
// placed again, on the next free child, and uses no attempt. Once a child
// is free for it, the start check may drop a job instead (task_runner.h).
// A dead child is restarted before the next job is placed. After
// begin_stop() nothing more starts: jobs taken after it are kept for
// take_unstarted().
//
// When the job channel closes every live child gets one shutdown frame and
// ends after its job; the outcomes they report meanwhile go out as always.
// Children still running at the stop plus the drain bound plus the grace
// (`stop_limit`, 30 s) are killed, all at once, or at once after
// shutdown(); their jobs get no outcome (the worker hands them back).
//
// Per child the slot (the job it runs), the writer and the process each
// have a lock of their own. Only the writer's is held while another is
// taken, the slot's: a job's frame is written only while the slot still
// holds the job, and a child that is gone is judged by what it read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/attach/executor.h"
#include "core/base/call_deadline.h"
#include "core/base/channel.h"
#include "core/worker/frame_limits.h"
#include "python/executor/task_runner.h"

namespace tarvon::py {

inline constexpr const char* kPreforkLogTarget = "_tarvon::prefork";
inline constexpr const char* kWatchdogLogTarget = "_tarvon::prefork::watchdog";

struct PreforkSettings {
  size_t children = 1;
  std::string python;    // the interpreter to start
  std::string app_path;  // handed to every child
  // Where every child imports `tarvon` from (parent_package.h); empty: from
  // its own path.
  std::string package_root;
  // The parent's import path (parent_package.h), which every child puts
  // before its own.
  std::vector<std::string> import_path;
  std::optional<std::string> claim_owner;
  // The store's bound of a result, handed to every child (ChildSpec).
  uint64_t result_bound = kMaxFramePayloadBytes;
  std::chrono::milliseconds handshake_limit{10000};
  // The grace: children still running this long after the drain bound are
  // killed.
  std::chrono::milliseconds stop_limit{30000};
  // The instant of the run's stop, once it is set (none: the moment the pool
  // begins to stop), and the drain bound counted from it.
  std::shared_ptr<const CallDeadline> stopped;
  std::chrono::milliseconds drain{0};
  bool relays_steps = false;  // children are told they may commit steps through the pool
};

// The interpreter for children: TARVON_PYTHON when set (and valid UTF-8),
// otherwise `running` (the parent's sys.executable).
std::string prefork_python_executable(const std::string& running);

class PreforkPool : public TaskRunner, public std::enable_shared_from_this<PreforkPool> {
 public:
  static std::shared_ptr<PreforkPool> create(PreforkSettings settings);
  ~PreforkPool() override;

  std::function<void()> start(std::shared_ptr<DispatchChannel> jobs, ResultSender results,
                              const StartCheck* check) override;
  bool begin_stop() override;
  std::vector<DispatchedJob> take_unstarted() override;
  // Never blocks: a full cancel channel (1024) drops the request.
  void request_cancel(const std::string& job_id) override;
  // Kills the children still running once the pool is stopping.
  void shutdown() override;
  void set_lease_map(LeaseMap* leases) override;
  // Runs the pool as the slot runner of an executor attached to a remote
  // scheduler: leases, disabled middleware and recorded steps come from the
  // link, and the children's progress, task logs and step commits go to it.
  // Set before the dispatch loop starts.
  void set_attachment(std::shared_ptr<ExecutorLink> link);
  // Set when a run ended because no child started: the application path
  // and the last child's error (its standard-error tail among it).
  std::optional<std::string> start_failure() const;

  struct Run;  // the state of one run, shared with its threads

 private:
  explicit PreforkPool(PreforkSettings settings) : settings_(std::move(settings)) {}
  void run(DispatchChannel& jobs, const ResultSender& results, const StartCheck* check);

  const PreforkSettings settings_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> end_children_now_{false};
  std::atomic<LeaseMap*> leases_{nullptr};
  std::shared_ptr<ExecutorLink> attachment_;  // guarded by mu_
  mutable std::mutex mu_;  // guards the four below
  std::shared_ptr<BoundedChannel<std::string>> cancels_;
  std::shared_ptr<Run> run_;
  std::vector<DispatchedJob> unstarted_;
  std::optional<std::string> start_failure_;
};

}  // namespace tarvon::py
