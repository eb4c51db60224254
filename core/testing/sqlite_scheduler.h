// Test helper: a scheduler over a real migrated SQLite store in a temporary
// directory, driven by hand. The clocks are a ManualClock starting at the
// real wall time, the random numbers are scripted (so put-back delays land
// on a known point of their band), and poll rounds and result batches run
// on the calling thread through the production store adapters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/batch_completion.h"
#include "core/scheduler/poller.h"
#include "core/scheduler/result_handler.h"
#include "core/scheduler/storage_poll_store.h"
#include "core/scheduler/storage_result_store.h"
#include "core/testing/test_random.h"
#include "core/testing/store_fixture.h"

namespace tarvon::testing {

inline constexpr const char* kWorkerId = "worker-1";

class SqliteScheduler {
 public:
  explicit SqliteScheduler(SchedulerConfig config = {}, size_t channel_capacity = 8)
      : state({"emails"}, config, std::nullopt, kWorkerId, clock.monotonic_ms()),
        channel(std::make_shared<DispatchChannel>(channel_capacity)) {}

  SqliteTestStore db;
  ManualClock clock{now_unix_ms(), 1'000'000};
  const int64_t t0 = clock.now_ms();
  SchedulerStores stores{db.store()};
  StoragePollStore poll_store{stores, clock};
  StorageResultStore result_store{stores, clock};
  SchedulerState state;
  ScriptedRandom random{0};
  std::shared_ptr<DispatchChannel> channel;

  PollContext poll_context() { return PollContext{state, poll_store, clock, random, nullptr, false}; }
  ResultContext result_context() { return ResultContext{state, result_store, clock, random}; }

  // One poll round on this thread.
  bool poll() {
    PollContext ctx = poll_context();
    return poll_due_jobs(ctx, *channel);
  }
  std::vector<Result<ResultOutcome>> settle(std::vector<TaskOutcome> outcomes) {
    ResultContext ctx = result_context();
    return handle_result_batch(ctx, std::move(outcomes), nullptr);
  }

  // A pending job of `task` in `queue`, due 10 ms before t0.
  void add(const std::string& id, const std::string& task = "send", const std::string& queue = "emails",
           std::optional<int64_t> scheduled_at = std::nullopt, int32_t max_retries = 3) {
    Job j = pending_job(id, queue, scheduled_at.value_or(t0 - 10));
    j.task_name = task;
    j.max_retries = max_retries;
    db.put_job(j);
  }
  // A job another worker runs.
  void add_running(const std::string& id, const std::string& task = "send") {
    Job j = running_job(id, t0 - 100);
    j.queue = "emails";
    j.task_name = task;
    db.put_job(j);
  }

  // Dispatches every due job through poll rounds and answers what the
  // channel received, in order.
  std::vector<Job> dispatch_all() {
    while (poll()) {
    }
    std::vector<Job> out;
    while (auto j = channel->try_recv()) out.push_back(std::move(j->job));
    return out;
  }

  int64_t status(const std::string& id) const {
    auto j = db.live_row(id);
    return j ? static_cast<int64_t>(j->status) : -1;
  }
  int64_t scheduled_at(const std::string& id) const {
    auto j = db.live_row(id);
    return j ? j->scheduled_at : -1;
  }
  int64_t claims(const std::string& id) const {
    return db.count("SELECT count(*) FROM execution_claims WHERE job_id = '" + id + "'");
  }
  std::optional<std::string> claim_owner(const std::string& id) const {
    return db.text("SELECT worker_id FROM execution_claims WHERE job_id = '" + id + "'");
  }
  std::optional<std::string> dead_letter(const std::string& column, const std::string& id) const {
    return db.text("SELECT " + column + " FROM dead_letter WHERE original_job_id = '" + id + "'");
  }
  int64_t count(const std::string& table, const std::string& where = "1=1") const {
    return db.count("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

}  // namespace tarvon::testing
