// SucceedingRunner: a task runner for scheduler tests. It takes jobs off a
// run's dispatch channel until the channel closes and reports each as a
// success on the results channel, counting the times it received each job.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/scheduler/worker_scheduler.h"

namespace tarvon::testing {

class SucceedingRunner {
 public:
  SucceedingRunner(std::shared_ptr<DispatchChannel> jobs, std::shared_ptr<ResultsChannel> results)
      : jobs_(std::move(jobs)), results_(std::move(results)), thread_([this] { run(); }) {}
  ~SucceedingRunner() { thread_.join(); }
  SucceedingRunner(const SucceedingRunner&) = delete;
  SucceedingRunner& operator=(const SucceedingRunner&) = delete;

  // Job id -> times received.
  std::map<std::string, int> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void run() {
    while (!jobs_->closed_and_empty()) {
      auto dispatched = jobs_->recv_for(std::chrono::milliseconds(20));
      if (!dispatched) continue;
      const Job& job = dispatched->job;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++received_[job.id];
      }
      if (!results_->send(TaskSuccess{job.id, job.task_name, job.payload, 1000, dispatched->attempt})) return;
    }
  }

  std::shared_ptr<DispatchChannel> jobs_;
  std::shared_ptr<ResultsChannel> results_;
  std::mutex mu_;
  std::map<std::string, int> received_;
  std::thread thread_;
};

}  // namespace tarvon::testing
