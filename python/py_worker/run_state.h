// WorkerRunState: what the worker runs of one queue object share.
//
// begin_run/end_run count the live runs; request_shutdown asks every live
// run to stop and the request holds until the last live run has ended (so a
// request made while a run is still starting is not lost); a drain request
// stops only the run with that worker id. Each run's supervising loop asks
// should_stop() on every pass.
//
// Thread-safe: one mutex, held only for the short update or test; nothing
// is called out while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/storage/coord_records.h"

namespace tarvon::py {

class TaskRunner;

class WorkerRunState {
 public:
  void begin_run();
  // The last live run (or a call with none live) clears the shutdown
  // request and every drain request.
  void end_run();
  void request_shutdown();
  // True when the worker id was not yet among the drain requests.
  bool add_drain_request(const std::string& worker_id);
  void remove_drain_request(const std::string& worker_id);
  bool should_stop(const std::string& worker_id) const;

  uint64_t live_runs() const;

  // The task runners of the live runs, so that a cancel request made in
  // this process reaches the runner (and the prefork child) running the job.
  void add_runner(const std::shared_ptr<TaskRunner>& runner);
  void remove_runner(const TaskRunner* runner);
  void forward_cancel(const std::string& job_id) const;

  // The worker registry entries of the live runs, so that a heartbeat that
  // finds its worker's entry gone can register the worker again.
  void set_registration(const WorkerRegistration& entry);
  void remove_registration(const std::string& worker_id);
  std::optional<WorkerRegistration> registration(const std::string& worker_id) const;

 private:
  mutable std::mutex mu_;
  uint64_t live_runs_ = 0;
  bool shutdown_requested_ = false;
  std::unordered_set<std::string> drain_requests_;
  std::vector<std::shared_ptr<TaskRunner>> runners_;
  std::unordered_map<std::string, WorkerRegistration> registrations_;
};

}  // namespace tarvon::py
