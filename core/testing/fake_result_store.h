// Test helper: an in-memory ResultStore that keeps jobs and execution
// claims, records every call in order (shared with a FakeResultEvents when
// given the same log) and fails chosen operations.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/scheduler/result_events.h"
#include "core/scheduler/result_store.h"

namespace tarvon::testing {

// A failure of job `id` of task "task" with the error "boom", after
// `retry_count` of `max_retries` retries.
inline TaskFailure task_failure(const std::string& id, int32_t retry_count = 0, int32_t max_retries = 3) {
  // The defaults describe a job with 0 of 3 retries used; passing 3 and 3 gives one whose retries
  // are spent.
  TaskFailure f;
  f.job_id = id;
  f.error = "boom";
  f.task_name = "task";
  f.retry_count = retry_count;
  f.max_retries = max_retries;
  return f;
}

// A fence matches a claim when owner, attempt and epoch are all equal. An empty epoch equals
// another empty epoch, not 0.
struct FakeClaim {
  std::string owner;
  uint32_t attempt = 0;
  std::optional<int64_t> epoch;
};

// An operation that can be made to fail notes its call first and asks failing() next, so a failed
// call still shows in the log but has changed no job, claim or token. Keys are compared whole:
// per-job calls use a key with the id, such as "fence:j1", while the batch, token and breaker
// calls use a fixed one.
class FakeResultStore : public ResultStore {
 public:
  // The default argument is evaluated anew for each store, so stores built without a log don't
  // share one. A log passed in must not be null, since note() dereferences it.
  explicit FakeResultStore(std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>())
      : log_(std::move(log)) {}

  // A running job of `queue` with a claim of `owner` at `epoch`.
  void add_running(const std::string& id, const std::string& queue, const std::string& owner, int64_t epoch,
                   uint32_t attempt = 0) {
    // Replaces an earlier job and claim of the same id. The attempt doubles as the job's
    // retry_count, so attempt 2 gives a job with retry_count 2 and a claim that matches a fence
    // for attempt 2.
    Job j;
    j.id = id;
    j.queue = queue;
    j.task_name = "task";
    j.status = JobStatus::Running;
    j.retry_count = static_cast<int32_t>(attempt);
    jobs[id] = j;
    claims[id] = FakeClaim{owner, attempt, epoch};
  }

  // True means the fence is lost. With a claim of w1 at attempt 0 and epoch 5, asking with epoch 5
  // gives false and with epoch 6 true; a job without a claim gives true.
  Result<bool> check_result_fence(const std::string& job_id, const std::string& owner, uint32_t attempt,
                                  std::optional<int64_t> epoch, const Namespace&) override {
    note("fence:" + job_id);
    if (failing("fence:" + job_id)) return fail(CoreError::storage("fence unavailable"));
    auto it = claims.find(job_id);
    if (it == claims.end()) return true;
    return !(it->second.owner == owner && it->second.attempt == attempt && it->second.epoch == epoch);
  }
  // The claim is not compared here: complete_one goes by the job's status alone.
  Result<void> complete_job(const std::string& job_id, const std::optional<Bytes>& result, const Namespace&) override {
    note("complete_job:" + job_id);
    if (failing("complete_job:" + job_id)) return fail(CoreError::storage("complete failed"));
    return complete_one(job_id, result);
  }
  Result<void> complete_jobs(const std::vector<SuccessRecord>& successes, const Namespace&) override {
    std::string ids;
    for (const auto& s : successes) ids += (ids.empty() ? "" : ",") + s.job_id;
    note("complete_jobs:" + ids);
    // The key carries no ids, so it fails a batch whatever its jobs are, here and in
    // complete_jobs_fenced.
    if (failing("complete_jobs")) return fail(CoreError::storage("batch failed"));
    // The whole batch is checked before a job is changed. With j1 running and j2 pending, the
    // answer is job_not_found for j2 and j1 stays running.
    for (const auto& s : successes) {
      auto it = jobs.find(s.job_id);
      if (it == jobs.end() || it->second.status != JobStatus::Running) return fail(CoreError::job_not_found(s.job_id));
    }
    for (const auto& s : successes) (void)complete_one(s.job_id, s.result);
    return {};
  }
  // Gives one verdict per success in the order given, so a refused job doesn't hold back the rest.
  // The call is noted under the same name as complete_jobs.
  Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<SuccessRecord>& successes,
                                                              const Namespace&) override {
    std::string ids;
    for (const auto& s : successes) ids += (ids.empty() ? "" : ",") + s.job_id;
    note("complete_jobs:" + ids);
    if (failing("complete_jobs")) return fail(batch_error);
    std::vector<CompletionVerdict> out;
    for (const auto& s : successes) {
      auto claim = claims.find(s.job_id);
      // A success without a fence can't be lost. An id listed twice with the same matching fence
      // gives Completed, then ClaimLost, because the first completion erased the claim.
      const bool lost = s.fence && (claim == claims.end() || claim->second.owner != s.fence->owner ||
                                    claim->second.attempt != static_cast<uint32_t>(s.fence->attempt) ||
                                    claim->second.epoch != s.fence->epoch);
      auto it = jobs.find(s.job_id);
      if (lost) {
        out.push_back(CompletionVerdict::ClaimLost);
      } else if (it == jobs.end() || it->second.status != JobStatus::Running) {
        out.push_back(CompletionVerdict::NotFound);
      } else {
        (void)complete_one(s.job_id, s.result);
        claims.erase(s.job_id);
        out.push_back(CompletionVerdict::Completed);
      }
    }
    return out;
  }
  // The job itself stays as it was, and clearing a claim that doesn't exist succeeds.
  Result<void> clear_execution_claim(const std::string& job_id, const Namespace&) override {
    note("clear_claim:" + job_id);
    if (failing("clear_claim:" + job_id)) return fail(CoreError::storage("clear failed"));
    claims.erase(job_id);
    return {};
  }
  Result<void> record_metric(const std::string& task, const std::string& job_id, int64_t wall, int64_t mem,
                             bool ok, const Namespace&) override {
    note("metric:" + job_id + (ok ? ":ok" : ":failed"));
    if (failing("metric:" + job_id)) return fail(CoreError::storage("metric failed"));
    return {};
  }
  Result<void> record_job_error(const std::string& job_id, int32_t attempt, const std::string& error,
                                const Namespace&) override {
    note("job_error:" + job_id + ":" + std::to_string(attempt) + ":" + error);
    if (failing("job_error:" + job_id)) return fail(CoreError::storage("error history failed"));
    return {};
  }
  // An unknown job is a success with an empty optional, not an error. A found job is returned as a
  // copy.
  Result<std::optional<Job>> get_job(const std::string& job_id, const Namespace&) override {
    note("get_job:" + job_id);
    if (failing("get_job:" + job_id)) return fail(CoreError::storage("read failed"));
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return std::optional<Job>();
    return std::optional<Job>(it->second);
  }
  // Counts the retry on the stored job, so retry_count 0 becomes 1, whatever the status was.
  // Erasing the claim makes a later fence check for the old attempt answer true.
  Result<RetryTaken> schedule_retry(const std::string& job_id, int64_t at_ms, const Namespace&) override {
    note("schedule_retry:" + job_id + "@" + std::to_string(at_ms));
    if (failing("schedule_retry:" + job_id)) return fail(CoreError::storage("retry failed"));
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return fail(CoreError::job_not_found(job_id));
    it->second.status = JobStatus::Pending;
    it->second.scheduled_at = at_ms;
    ++it->second.retry_count;
    claims.erase(job_id);
    return RetryTaken::Retrying;
  }
  // Returns the jobs a test has put in dependents under this id, or an empty list, which the
  // lookup creates. An absent note is logged as "-".
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& note_text, bool shed) override {
    note("dead_letter:" + job.id + ":" + error + ":" + note_text.value_or("-") + (shed ? ":shed" : ":not_shed"));
    if (failing("dead_letter:" + job.id)) return fail(CoreError::storage("dlq failed"));
    jobs.erase(job.id);
    claims.erase(job.id);
    return dependents[job.id];
  }
  // The job stays in the map as Cancelled and keeps its claim; an unknown id succeeds without a
  // change.
  Result<void> mark_job_cancelled(const std::string& job_id, const Namespace&) override {
    note("cancel:" + job_id);
    if (failing("cancel:" + job_id)) return fail(CoreError::storage("cancel failed"));
    if (auto it = jobs.find(job_id); it != jobs.end()) it->second.status = JobStatus::Cancelled;
    return {};
  }
  Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) override {
    note("take_tokens:" + key);
    if (failing("take_tokens")) return fail(CoreError::storage("bucket failed"));
    auto it = tokens.find(key);
    // A new key starts with a full bucket, and the reference lets the subtraction below reach the
    // map. Nothing refills it: with max_tokens 2 and cost 1, two calls succeed and the third is
    // refused.
    double& have = it == tokens.end() ? (tokens[key] = limit.max_tokens) : it->second;
    if (have < cost) return false;
    have -= cost;
    return true;
  }
  // Does not ask failing(), so it succeeds whatever fail_ops holds.
  Result<void> notify_job_ready(const Namespace&, const std::string& queue, int64_t at_ms) override {
    note("notify_ready:" + queue + "@" + std::to_string(at_ms));
    return {};
  }
  // Shares the key "breaker" with record_breaker_failure, so a fail_times of 1 fails whichever of
  // the two is called first.
  Result<void> record_breaker_success(const std::string& task) override {
    note("breaker_ok:" + task);
    if (failing("breaker")) return fail(CoreError::storage("breaker failed"));
    return {};
  }
  Result<void> record_breaker_failure(const std::string& task) override {
    note("breaker_failed:" + task);
    if (failing("breaker")) return fail(CoreError::storage("breaker failed"));
    return {};
  }
  // Reported to the caller; the completion methods here don't measure results against it.
  uint64_t max_result_bytes() const override { return result_bound; }

  const std::vector<std::string>& calls() const { return *log_; }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : *log_) {
      // rfind from position 0 is a starts-with test. The prefix "complete_job" also finds
      // "complete_jobs:" calls; "complete_job:" does not.
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  bool called(const std::string& prefix) const {
    for (const auto& c : *log_) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Completing or dead-lettering a job removes it from here.
  std::map<std::string, Job> jobs;
  std::set<std::string> completed;
  // The result each completed job was completed with.
  std::map<std::string, std::optional<Bytes>> results;
  std::map<std::string, FakeClaim> claims;
  std::map<std::string, std::vector<Job>> dependents;
  std::map<std::string, double> tokens;
  // Keys that fail on each call for as long as they are in the set.
  std::set<std::string> fail_ops;
  // Each operation named here fails that many more times, then works.
  std::map<std::string, uint32_t> fail_times;
  // What a failing complete_jobs_fenced answers.
  CoreError batch_error = CoreError::storage("batch failed");
  // The longest result the store keeps.
  uint64_t result_bound = kDefaultMaxPayloadBytes;

 private:
  // A key in fail_ops fails without using up its count in fail_times. A count of 2 fails two
  // calls, reaches 0 and lets the third work.
  bool failing(const std::string& op) {
    if (fail_ops.contains(op)) return true;
    auto more = fail_times.find(op);
    if (more == fail_times.end() || more->second == 0) return false;
    --more->second;
    return true;
  }
  void note(std::string call) { log_->push_back(std::move(call)); }
  // Moves a running job out of jobs and claims into completed and results. A second completion of
  // the same id therefore gets job_not_found and leaves the first result in place.
  Result<void> complete_one(const std::string& job_id, const std::optional<Bytes>& result) {
    auto it = jobs.find(job_id);
    if (it == jobs.end() || it->second.status != JobStatus::Running) return fail(CoreError::job_not_found(job_id));
    jobs.erase(it);
    claims.erase(job_id);
    completed.insert(job_id);
    results[job_id] = result;
    return {};
  }

  std::shared_ptr<std::vector<std::string>> log_;
};

// Records the events asked for in the shared call log.
class FakeResultEvents : public ResultEvents {
 public:
  explicit FakeResultEvents(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  void emit_job_event(const ResultOutcome& report, const std::optional<InFlightEntry>& entry, bool is_failure,
                      int32_t retry_count) override {
    // plan_result_event chooses the kinds, so one report logs one line per kind and none when the
    // list is empty.
    for (const auto& kind : plan_result_event(report, entry, is_failure, retry_count).kinds) {
      log_->push_back("event:" + kind + ":" + report.job_id);
    }
  }
  void emit_cancelled(std::vector<Job> jobs, const std::string& reason) override {
    for (const auto& j : jobs) log_->push_back("event:job.cancelled:" + j.id + ":" + reason);
  }
  void emit_enqueued(const std::string& job_id, const std::string& queue, const std::string& task_name,
                     const Bytes&) override {
    log_->push_back("event:job.enqueued:" + job_id + ":" + queue + ":" + task_name);
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

}  // namespace tarvon::testing
