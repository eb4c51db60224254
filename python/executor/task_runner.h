// TaskRunner: what a worker thread drives to get its dispatched jobs run.
//
// The worker calls start() once per worker thread with that thread's job
// receiver, a sending end of the run's results channel and its scheduler's
// start check, and runs the returned dispatch loop beside the scheduler's
// run loop; the loop returns when the job channel is closed and empty or
// after a stop. Right before a loop starts a job it asks the start check
// (dispatch_start.h), after any wait of its own for a slot: a job dropped
// there is neither run nor reported. Implemented by the in-process executor
// and by the prefork pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/scheduler/dispatch_start.h"
#include "core/scheduler/poll_context.h"
#include "python/executor/results.h"

namespace tarvon {
class LeaseMap;
}

namespace tarvon::py {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // The dispatch loop of one worker thread; nothing runs until it is called.
  // `check` null: jobs start unchecked (a runner with no scheduler of its
  // own; it must outlive the loop otherwise).
  virtual std::function<void()> start(std::shared_ptr<DispatchChannel> jobs, ResultSender results,
                                      const StartCheck* check) = 0;
  // Asks every dispatch loop to start no more jobs; true when a stop had
  // already been asked for.
  virtual bool begin_stop() = 0;
  // The jobs a dispatch loop received and did not start because of the
  // stop (each once); the caller puts them back.
  virtual std::vector<DispatchedJob> take_unstarted() = 0;
  // A cancel request for a running job.
  virtual void request_cancel(const std::string& job_id) = 0;
  // Ends what the runner keeps running outside its dispatch loops.
  virtual void shutdown() = 0;
  // The scheduler's lease map, for runners that hand leases to executors.
  virtual void set_lease_map(LeaseMap* leases) = 0;
};

}  // namespace tarvon::py
