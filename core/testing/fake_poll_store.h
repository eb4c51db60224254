// Test helper: a scripted PollStore. Claim calls answer from queues of
// prepared results, execution claims are taken unless the job is listed as
// held by another owner, token buckets start full, and every store write is
// recorded in order. Also a SchedulerEvents that records what is published.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/scheduler/poll_store.h"
#include "core/scheduler/scheduler_events.h"

namespace tarvon::testing {

// The scheduler tests' now: claimed_job (sample_records.h) is due at it.
inline constexpr int64_t kSchedulerNow = 1'700'000'000'000;

// The "@<ms>" that FakePollStore records for a job rescheduled `delay` ms
// after kSchedulerNow.
inline std::string rescheduled_at(int64_t delay) { return "@" + std::to_string(kSchedulerNow + delay); }

// Both batch and single claim calls take their answer from one queue, claims, through next_claim;
// the other methods answer from the public fields a test sets. Writes are recorded before fail_ops
// is looked at, so a failed write still shows in writes. Only push_claim and next_claim lock
// claims_mu, so while a loop polls on another thread, a test should leave the other fields alone.
class FakePollStore : public PollStore {
 public:
  // LimitProbe
  Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) override {
    if (fail_ops.contains("take_tokens")) return fail(CoreError::storage("bucket failed"));
    auto it = tokens.find(key);
    // The first take for a key fills its bucket to max_tokens unless the test has put a level in
    // tokens. Nothing refills it: with max_tokens 2 and cost 1, two takes succeed and the third is
    // refused, leaving 0.
    double& have = it == tokens.end() ? (tokens[key] = limit.max_tokens) : it->second;
    if (have < cost) return false;
    have -= cost;
    return true;
  }
  Result<BreakerAdmission> admit_through_breaker(const std::string&) override {
    // A refusal carries the time in breaker_refused_until; an admission carries 0.
    return BreakerAdmission{breaker_allows, breaker_allows ? 0 : breaker_refused_until};
  }
  // CapProbe
  Result<std::optional<int64_t>> namespace_max_running(const Namespace&) override {
    if (fail_ops.contains("quota")) return fail(CoreError::storage("quota failed"));
    return namespace_max;
  }
  Result<int64_t> count_namespace_running(const Namespace&) override { return namespace_running; }
  Result<int64_t> count_queue_running(const std::string& queue, const Namespace&) override {
    // A queue the test did not list counts as 0, since operator[] adds a zero entry.
    return queue_running[queue];
  }
  Result<int64_t> count_task_running(const std::string& task, const Namespace&) override { return task_running[task]; }

  Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t, const Namespace&,
                                     uint64_t limit, const ClaimOptions& options, const std::string& owner) override {
    claim_limits.push_back(limit);
    claimed_queues.push_back(queues);
    claim_options.push_back(options);
    return next_claim(owner);
  }
  Result<ClaimedJobs> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t, const Namespace&,
                                            const ClaimOptions& options, const std::string& owner) override {
    // Recorded apart from claimed_queues, so a test can tell single claims from batch ones, though
    // both use up the same prepared results.
    single_claims.push_back(queues);
    claim_options.push_back(options);
    return next_claim(owner);
  }
  Result<std::vector<ExecutionClaim>> claim_executions(const std::vector<std::string>& ids,
                                                       const std::string& owner) override {
    writes.push_back("claim_executions:" + owner);
    if (fail_ops.contains("claim_executions")) return fail(CoreError::storage("claims failed"));
    std::vector<ExecutionClaim> out;
    // One entry per id, in the order of ids. A held job gets a default ExecutionClaim and uses up
    // no epoch: from epoch 100, ids a, b, c with b held give a 101 and c 102.
    for (const auto& id : ids) out.push_back(held_by_other.contains(id) ? ExecutionClaim{} : ExecutionClaim{true, ++epoch});
    return out;
  }
  Result<std::optional<int64_t>> claim_execution(const std::string& id, const std::string& owner) override {
    writes.push_back("claim_execution:" + id + ":" + owner);
    if (fail_ops.contains("claim_execution:" + id)) return fail(CoreError::storage("claim failed"));
    // Held by another owner is a successful call with no epoch, distinct from the storage error
    // above.
    if (held_by_other.contains(id)) return std::optional<int64_t>();
    return std::optional<int64_t>(++epoch);
  }
  Result<void> clear_execution_claim(const std::string& id, const Namespace&) override {
    writes.push_back("clear:" + id);
    if (fail_ops.contains("clear:" + id)) return fail(CoreError::storage("clear failed"));
    return {};
  }
  Result<void> reschedule_job(const std::string& id, const Namespace&, int64_t at_ms) override {
    writes.push_back("reschedule:" + id + "@" + std::to_string(at_ms));
    if (fail_ops.contains("reschedule:" + id)) return fail(CoreError::storage("database is locked"));
    return {};
  }
  Result<void> put_back_claimed(const std::string& id, const ResultFence& fence, const Namespace&,
                                int64_t at_ms) override {
    writes.push_back("put_back:" + id + "@" + std::to_string(at_ms));
    // Pushed even when the call then fails, so fences[i] belongs to the i-th "put_back:" entry in
    // writes.
    fences.push_back(fence);
    if (fail_ops.contains("put_back:" + id)) return fail(CoreError::storage("database is locked"));
    return {};
  }
  Result<std::vector<std::string>> list_paused_queues(const Namespace&) override {
    // Counts failed listings too.
    ++paused_listings;
    if (fail_paused_listing) return fail(CoreError::storage("database is locked"));
    return paused;
  }
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& note, bool shed) override {
    // A missing note is written as "-": job j1 with error "boom", no note and shed set gives
    // "dlq:j1:boom:-:shed".
    writes.push_back("dlq:" + job.id + ":" + error + ":" + note.value_or("-") + (shed ? ":shed" : ""));
    if (fail_ops.contains("dlq:" + job.id)) return fail(CoreError::storage("dlq failed"));
    // The jobs the test listed under this id in dependents, or an empty list.
    return dependents[job.id];
  }

  // The recorded writes that start with `prefix`.
  std::vector<std::string> writes_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& w : writes) {
      // With start position 0, rfind can match only at the beginning of the string.
      if (w.rfind(prefix, 0) == 0) out.push_back(w);
    }
    return out;
  }

  // Another thread may queue a claim result with push_claim while a loop
  // polls.
  void push_claim(ClaimedJobs c) {
    std::lock_guard<std::mutex> lock(claims_mu);
    claims.push_back(std::move(c));
  }
  std::mutex claims_mu;
  // Each entry is a Result, so a test can also queue an error for a claim call to return.
  std::deque<Result<ClaimedJobs>> claims;
  std::vector<uint64_t> claim_limits;
  std::vector<std::vector<std::string>> claimed_queues;
  std::vector<std::vector<std::string>> single_claims;
  // The options of every claim call, batch or single, in order.
  std::vector<ClaimOptions> claim_options;
  // Gets an owner only when a prepared successful claim is handed out, so it can be shorter than
  // claim_options.
  std::vector<std::string> claim_owners;
  std::set<std::string> held_by_other;
  // Operations to fail, by key. Some are a bare name ("take_tokens", "quota", "claim_executions");
  // the rest end in a job id, as in "claim_execution:j1", "clear:j1", "reschedule:j1",
  // "put_back:j1" or "dlq:j1". A key stays in force until the test removes it.
  std::set<std::string> fail_ops;
  std::map<std::string, double> tokens;
  std::map<std::string, int64_t> task_running;
  std::map<std::string, int64_t> queue_running;
  std::optional<int64_t> namespace_max;  // the quota's max_running
  int64_t namespace_running = 0;
  std::map<std::string, std::vector<Job>> dependents;
  std::vector<std::string> paused;
  int paused_listings = 0;
  bool fail_paused_listing = false;
  bool breaker_allows = true;
  int64_t breaker_refused_until = kSchedulerNow + 30'000;
  // Incremented before use, so the first epoch given out is 101. Batch, single and in-claim
  // executions draw from this one counter, which keeps their epochs distinct.
  int64_t epoch = 100;
  std::vector<std::string> writes;
  // The fence of each put_back, in order.
  std::vector<ResultFence> fences;

 private:
  // The next prepared claim, its execution claims taken for `owner` as the
  // store takes them: in the same call, except where another owner holds one.
  Result<ClaimedJobs> next_claim(const std::string& owner) {
    std::lock_guard<std::mutex> lock(claims_mu);
    // With nothing prepared the claim succeeds with no jobs, so a loop can go on polling after the
    // script runs out.
    if (claims.empty()) return ClaimedJobs{};
    auto r = std::move(claims.front());
    claims.pop_front();
    if (r) {
      claim_owners.push_back(owner);
      // Epochs the test prepared are dropped and rebuilt, one per claimed job in the same order,
      // with nullopt for a job in held_by_other. That job stays in claimed.
      r->epochs.clear();
      for (const Job& job : r->claimed) {
        r->epochs.push_back(held_by_other.contains(job.id) ? std::nullopt : std::optional<int64_t>(++epoch));
      }
    }
    return r;
  }
};

// Started events are kept whole in started, while the others become short strings in log. The
// order between the two lists is therefore not recorded.
class FakeSchedulerEvents : public SchedulerEvents {
 public:
  bool carries_payloads() const override { return payloads; }
  void publish_started(StartedEvent e) override { started.push_back(std::move(e)); }
  void emit_dead(const Job& job, const std::string& reason) override { log.push_back("dead:" + job.id + ":" + reason); }
  void emit_job_event(const ResultOutcome& report, const std::optional<InFlightEntry>&, bool, int32_t) override {
    log.push_back("result:" + report.job_id);
  }
  void emit_cancelled(std::vector<Job> jobs, const std::string& reason) override {
    // One entry per job, in the order given; an empty list logs nothing.
    for (const auto& j : jobs) log.push_back("cancelled:" + j.id + ":" + reason);
  }
  void emit_enqueued(const std::string& job_id, const std::string&, const std::string&, const Bytes&) override {
    log.push_back("enqueued:" + job_id);
  }
  bool payloads = false;
  std::vector<StartedEvent> started;
  std::vector<std::string> log;
};

}  // namespace tarvon::testing
