// What a claim looks at is only what can run now: pending jobs that cannot
// run (waiting on a dependency, due later, past their expiry) never hold back
// one that can, however many sit ahead of it in dispatch order. Sizes here
// are far past any window of candidates a claim reads at once, and the
// claims are the store's own (claim_due_jobs), round after round as a
// worker's poller makes them.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/claim_loop.h"
#include "core/storage/conformance/enqueue_requests.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing_support::ids_of;

constexpr uint32_t kBatch = 1;
// A time that runs between the enqueue and the claims of one case.
constexpr int64_t kLater = 1000;

// The claim rounds of one queue at one instant, as a poller makes them.
class Rounds {
 public:
  Rounds(const Storage& store, std::string queue, int64_t now, uint32_t batch = kBatch,
         std::optional<std::string> ns = kNoNs, ClaimOptions options = {})
      : store_(store), queue_(std::move(queue)), now_(now), batch_(batch), ns_(std::move(ns)),
        options_(std::move(options)) {}

  // One round: the jobs it claimed (and counts the jobs it expired).
  std::vector<std::string> next() {
    ++rounds_;
    auto r = store_.claim_due_jobs({queue_}, now_, ns_, batch_, options_, std::string("w1"));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    if (r->claimed.empty() && r->expired.empty()) ++empty_;
    expired_ += static_cast<int64_t>(r->expired.size());
    return ids_of(r->claimed);
  }

  // Rounds until `id` is claimed, at most `limit`; whether it was, and the
  // others claimed on the way into `others`.
  bool until_claimed(const std::string& id, int limit, std::vector<std::string>* others = nullptr) {
    while (rounds_ < limit) {
      for (std::string& got : next()) {
        if (got == id) return true;
        if (others != nullptr) others->push_back(std::move(got));
      }
    }
    return false;
  }

  int rounds() const { return rounds_; }
  // Rounds that came back with nothing claimed and nothing expired.
  int empty() const { return empty_; }
  int64_t expired() const { return expired_; }

 private:
  const Storage& store_;
  std::string queue_;
  int64_t now_;
  uint32_t batch_;
  std::optional<std::string> ns_;
  ClaimOptions options_;
  int rounds_ = 0;
  int empty_ = 0;
  int64_t expired_ = 0;
};

EnqueueRequest job_of(const std::string& queue, int32_t priority, int64_t due) {
  EnqueueRequest r = testing::request("task", std::nullopt, queue);
  r.priority = priority;
  r.scheduled_at = due;
  return r;
}

std::vector<Job> enqueue_all(const Storage& store, const std::vector<EnqueueRequest>& requests) {
  auto r = store.enqueue_batch(requests);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<Job>{});
}

Job enqueue_one(const Storage& store, const EnqueueRequest& request) {
  auto r = store.enqueue({request});
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->front() : Job{};
}

// A backlog of `queue` that cannot run now, written ahead of one job that
// can (priority 0, due at `t0`): the claims at t0 + kLater must reach that
// job within `rounds` rounds, none of them empty.
struct BacklogCase {
  const char* name;
  std::function<void(const Storage& store, const std::string& queue, int64_t t0)> write_backlog;
  int rounds;
};

std::vector<EnqueueRequest> copies(const EnqueueRequest& one, int n) { return std::vector<EnqueueRequest>(n, one); }

const std::vector<BacklogCase>& backlog_cases() {
  static const std::vector<BacklogCase> cases = {
      {"1,000 dependents of a job on a queue not claimed, at a higher priority",
       [](const Storage& store, const std::string& queue, int64_t t0) {
         const Job x = enqueue_one(store, job_of("elsewhere", 0, t0));
         EnqueueRequest dependent = job_of(queue, 10, t0);
         dependent.depends_on = {x.id};
         enqueue_all(store, copies(dependent, 1000));
       },
       1},
      {"150 jobs waiting on a job of a queue not claimed, at priority 10",
       [](const Storage& store, const std::string& queue, int64_t t0) {
         const Job x = enqueue_one(store, job_of("elsewhere", 0, t0));
         std::vector<EnqueueRequest> waiting;
         for (int i = 0; i < 150; ++i) {
           EnqueueRequest r = job_of(queue, 10, t0);
           r.depends_on = {x.id};
           waiting.push_back(std::move(r));
         }
         enqueue_all(store, waiting);
       },
       1},
      {"10,000 jobs due in an hour, at a higher priority",
       [](const Storage& store, const std::string& queue, int64_t t0) {
         enqueue_all(store, copies(job_of(queue, 10, t0 + 3'600'000), 10'000));
       },
       1},
      {"10,000 jobs past their expiry, at a higher priority",
       [](const Storage& store, const std::string& queue, int64_t t0) {
         EnqueueRequest expiring = job_of(queue, 10, t0);
         expiring.expires_at = t0 + 1;
         enqueue_all(store, copies(expiring, 10'000));
       },
       static_cast<int>(10'000 / kClaimExpiredPerStep) + 1},
  };
  return cases;
}

TEST_P(ReadyClaimConformance, ARunnableJobIsReachedPastABacklogThatCannotRun) {
  int n = 0;
  for (const BacklogCase& c : backlog_cases()) {
    SCOPED_TRACE(c.name);
    const std::string queue = "q" + std::to_string(n++);
    const int64_t t0 = now_unix_ms();
    c.write_backlog(store(), queue, t0);
    const Job runnable = enqueue_one(store(), job_of(queue, 0, t0));
    Rounds rounds(store(), queue, t0 + kLater);
    std::vector<std::string> others;
    EXPECT_TRUE(rounds.until_claimed(runnable.id, c.rounds, &others)) << rounds.rounds() << " rounds";
    EXPECT_TRUE(others.empty()) << others.size() << " jobs that cannot run were claimed, first " << others.front();
    EXPECT_EQ(rounds.empty(), 0);
    // Nothing of the backlog can run, so nothing more is claimed.
    EXPECT_TRUE(rounds.next().empty());
  }
}

// A claim reads only the jobs its worker could run now: another namespace's
// due jobs on the same queue, and the jobs of a task a gate holds, however
// many and at whatever priority, never hold back a runnable job, which is
// claimed in the first round; the backlog stays pending, unclaimed. The
// backlogs are written in batches, as a busy producer writes them.
TEST_P(ReadyClaimConformance, AClaimReadsOnlyItsNamespaceAndTheTasksNoGateHolds) {
  struct ScopeCase {
    const char* name;
    EnqueueRequest backlog;
    int backlog_size;
    std::optional<std::string> runnable_ns;
    ClaimOptions options;
  };
  const int64_t t0 = now_unix_ms();
  EnqueueRequest of_a = job_of("", 10, t0);
  of_a.ns = "A";
  EnqueueRequest held = job_of("", 10, t0);
  held.task_name = "held";
  ClaimOptions holding;
  holding.excluded_tasks = {"held"};
  const ScopeCase cases[] = {
      {"namespace B behind 2,000 due jobs of namespace A", of_a, 2000, std::string("B"), {}},
      {"no namespace behind 2,000 due jobs of namespace A", of_a, 2000, kNoNs, {}},
      {"behind 100,000 pending jobs of a held task", held, 100'000, kNoNs, holding},
  };
  int n = 0;
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "scope" + std::to_string(n++);
    EnqueueRequest backlog = c.backlog;
    backlog.queue = queue;
    constexpr int kChunk = 5000;
    for (int written = 0; written < c.backlog_size; written += kChunk) {
      ASSERT_EQ(enqueue_all(store(), copies(backlog, std::min(kChunk, c.backlog_size - written))).size(),
                static_cast<size_t>(std::min(kChunk, c.backlog_size - written)));
    }
    EnqueueRequest run_now = job_of(queue, 0, t0);
    run_now.ns = c.runnable_ns;
    const Job runnable = enqueue_one(store(), run_now);
    Rounds rounds(store(), queue, t0 + kLater, kBatch, c.runnable_ns, c.options);
    std::vector<std::string> others;
    EXPECT_TRUE(rounds.until_claimed(runnable.id, 1, &others)) << rounds.rounds() << " rounds";
    EXPECT_TRUE(others.empty()) << others.size() << " jobs of the backlog were claimed, first " << others.front();
    EXPECT_TRUE(rounds.next().empty());
  }
}

// The jobs of several tasks on one queue are claimed in one dispatch order,
// priority first, then due time (oldest first, or newest first on a LIFO
// queue), whichever task they belong to, round after round; leaving a task
// out changes nothing among the others.
TEST_P(ReadyClaimConformance, TheJobsOfSeveralTasksAreClaimedInOneDispatchOrder) {
  const struct {
    const char* id;
    const char* task;
    int32_t priority;
    int64_t at;
  } jobs[] = {{"p5-a", "a", 5, 3000}, {"p5-b", "b", 5, 1000}, {"p0-c1", "c", 0, 500}, {"p0-a", "a", 0, 700},
              {"p0-b", "b", 0, 600},  {"p0-c2", "c", 0, 900},  {"p9-c", "c", 9, 2000}, {"p0-d", "d", 0, 800}};
  const struct {
    const char* queue;
    std::unordered_set<std::string> lifo;
    std::unordered_set<std::string> excluded;
    std::vector<std::string> order;
  } cases[] = {
      {"fifo", {}, {}, {"p9-c", "p5-b", "p5-a", "p0-c1", "p0-b", "p0-a", "p0-d", "p0-c2"}},
      {"lifo", {"lifo"}, {}, {"p9-c", "p5-a", "p5-b", "p0-c2", "p0-d", "p0-a", "p0-b", "p0-c1"}},
      {"fifo-held", {}, {"c"}, {"p5-b", "p5-a", "p0-b", "p0-a", "p0-d"}},
      {"lifo-held", {"lifo-held"}, {"b"}, {"p9-c", "p5-a", "p0-c2", "p0-d", "p0-a", "p0-c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    for (const auto& j : jobs) {
      Job job = pending_job(std::string(c.queue) + "-" + j.id, c.queue, j.at, j.priority);
      job.task_name = j.task;
      h().put_job(job);
    }
    ClaimOptions options;
    options.lifo_queues = c.lifo;
    options.excluded_tasks = c.excluded;
    Rounds rounds(store(), c.queue, now_unix_ms(), 3, kNoNs, options);
    std::vector<std::string> order;
    for (int r = 0; r < 4; ++r) {
      for (const std::string& id : rounds.next()) order.push_back(id.substr(std::string(c.queue).size() + 1));
    }
    EXPECT_EQ(order, c.order);
  }
}

// Every expired job a round meets is ended as its own expiry ends it, and
// reported: none stays pending, none is claimed. The expired jobs fill many
// reads of the index, oldest first or, on a LIFO queue, newest first.
TEST_P(ReadyClaimConformance, ExpiredJobsAheadAreEndedAndReported) {
  for (const char* queue : {"fifo", "lifo"}) {
    SCOPED_TRACE(queue);
    const int64_t t0 = now_unix_ms();
    EnqueueRequest expiring = job_of(queue, 10, t0);
    expiring.expires_at = t0 + 1;
    const std::vector<Job> expired = enqueue_all(store(), copies(expiring, 3000));
    const Job runnable = enqueue_one(store(), job_of(queue, 0, t0));
    ClaimOptions options;
    options.lifo_queues = {"lifo"};
    Rounds rounds(store(), queue, t0 + kLater, kBatch, kNoNs, options);
    ASSERT_TRUE(rounds.until_claimed(runnable.id, 10));
    EXPECT_EQ(rounds.expired(), 3000);
    EXPECT_EQ(rounds.empty(), 0);
    for (const Job& j : {expired.front(), expired.back()}) {
      EXPECT_FALSE(h().live_row(j.id)) << j.id;
      const auto archived = h().archived_row(j.id);
      ASSERT_TRUE(archived) << j.id;
      EXPECT_EQ(archived->status, JobStatus::Cancelled);
      EXPECT_EQ(archived->error, kExpiredBeforeExecution);
    }
  }
}

// A job whose dependents were due before its retry: it runs on its retry,
// and its 1,000 dependents after it, within a few rounds, none empty.
TEST_P(ReadyClaimConformance, AJobRetriedBehindItsDependentsRunsThenReleasesThem) {
  const int64_t t0 = now_unix_ms();
  const Job x = enqueue_one(store(), job_of("q", 0, t0));
  EnqueueRequest dependent = job_of("q", 0, t0);
  dependent.depends_on = {x.id};
  const std::vector<Job> dependents = enqueue_all(store(), copies(dependent, 1000));
  ASSERT_EQ(dependents.size(), 1000u);

  EXPECT_EQ(Rounds(store(), "q", t0).next(), std::vector<std::string>{x.id});
  auto retried = store().schedule_retry(x.id, t0 + 5000, kNoNs);
  ASSERT_TRUE(retried) << retried.error().message();
  // Before the retry is due nothing can run: the dependents still wait.
  EXPECT_TRUE(Rounds(store(), "q", t0 + kLater).next().empty());
  EXPECT_EQ(h().live_row(dependents.front().id)->status, JobStatus::Pending);

  Rounds on_retry(store(), "q", t0 + 6000);
  EXPECT_EQ(on_retry.next(), std::vector<std::string>{x.id});
  auto done = store().complete_job(x.id, std::nullopt, kNoNs);
  ASSERT_TRUE(done) << done.error().message();

  Rounds after(store(), "q", t0 + 6000, 100);
  std::unordered_set<std::string> claimed;
  while (claimed.size() < dependents.size() && after.rounds() < 11) {
    for (std::string& id : after.next()) claimed.insert(std::move(id));
  }
  EXPECT_EQ(claimed.size(), dependents.size());
  EXPECT_EQ(after.empty(), 0);
  for (const Job& d : dependents) EXPECT_TRUE(claimed.contains(d.id)) << d.id;
}

// A job waits until its last dependency completes: the completion of one
// of two releases nothing, that of the second releases it. A dependency
// that fails keeps its dependents from ever running: they end cancelled
// with it, and nothing of them is left to claim.
TEST_P(ReadyClaimConformance, TheLastDependencyToCompleteReleasesTheJob) {
  const int64_t t0 = now_unix_ms();
  std::vector<Job> deps;
  for (int i = 0; i < 3; ++i) deps.push_back(enqueue_one(store(), job_of("deps", 0, t0)));
  EnqueueRequest both = job_of("q", 0, t0);
  both.depends_on = {deps[0].id, deps[1].id};
  const Job waiting = enqueue_one(store(), both);
  EnqueueRequest on_last = job_of("q", 0, t0);
  on_last.depends_on = {deps[2].id};
  const Job doomed = enqueue_one(store(), on_last);
  ASSERT_EQ(Rounds(store(), "deps", t0, 3).next().size(), 3u);

  auto first = store().complete_job(deps[0].id, std::nullopt, kNoNs);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(Rounds(store(), "q", t0, 10).next().empty());
  auto second = store().complete_jobs({JobCompletion{deps[1].id, "task", std::nullopt, 1}}, kNoNs);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Rounds(store(), "q", t0, 10).next(), std::vector<std::string>{waiting.id});

  auto dead = store().move_to_dead_letter(*store().get_job(deps[2].id, kNoNs).value(), "boom", std::nullopt, false);
  ASSERT_TRUE(dead) << dead.error().message();
  EXPECT_TRUE(Rounds(store(), "q", t0, 10).next().empty());
  EXPECT_FALSE(h().live_row(doomed.id));
  const auto archived = h().archived_row(doomed.id);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::Cancelled);
}

// A dependency that is complete, or that the store no longer knows, is met:
// the job enqueued on it is claimable at once.
TEST_P(ReadyClaimConformance, AJobEnqueuedOnFinishedDependenciesIsClaimableAtOnce) {
  const int64_t t0 = now_unix_ms();
  const Job done = enqueue_one(store(), job_of("deps", 0, t0));
  ASSERT_EQ(Rounds(store(), "deps", t0).next(), std::vector<std::string>{done.id});
  auto completed = store().complete_job(done.id, std::nullopt, kNoNs);
  ASSERT_TRUE(completed) << completed.error().message();
  EnqueueRequest after = job_of("q", 0, t0);
  after.depends_on = {done.id};
  const Job ready = enqueue_one(store(), after);
  EXPECT_EQ(Rounds(store(), "q", t0).next(), std::vector<std::string>{ready.id});
}

// A unique key held by a pending job already past its expiry is free: the
// holder ends as expired and the new job takes the key and runs. A holder
// not yet expired, or one already running, keeps the key.
TEST_P(ReadyClaimConformance, AUniqueKeyHeldByAnExpiredPendingJobIsFree) {
  struct Case {
    const char* name;
    int64_t expires_in;  // from the enqueue of the holder
    bool holder_running;
    bool key_free;
  };
  const Case cases[] = {
      {"pending, past its expiry", -1, false, true},
      {"pending, expiring later", 3'600'000, false, false},
      {"running, past its expiry", -1, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "u" + std::to_string(n);
    const std::string key = "key-" + std::to_string(n++);
    const int64_t t0 = now_unix_ms();
    EnqueueRequest first = job_of(queue, 0, t0 - 100);
    first.unique_key = key;
    first.expires_at = t0 + c.expires_in;
    auto held = store().enqueue_unique({first});
    ASSERT_TRUE(held) << held.error().message();
    const Job holder = held->front().job;
    if (c.holder_running) {
      // Claimed before its expiry, and still running after it.
      ASSERT_EQ(Rounds(store(), queue, t0 - 10).next(), std::vector<std::string>{holder.id});
    }
    EnqueueRequest second = job_of(queue, 0, now_unix_ms());
    second.unique_key = key;
    auto again = store().enqueue_unique({second});
    ASSERT_TRUE(again) << again.error().message();
    const UniqueEnqueueResult& got = again->front();
    if (!c.key_free) {
      EXPECT_TRUE(got.already_existed);
      EXPECT_EQ(got.job.id, holder.id);
      continue;
    }
    EXPECT_FALSE(got.already_existed);
    EXPECT_NE(got.job.id, holder.id);
    const auto archived = h().archived_row(holder.id);
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->status, JobStatus::Cancelled);
    EXPECT_EQ(archived->error, kExpiredBeforeExecution);
    EXPECT_EQ(Rounds(store(), queue, now_unix_ms()).next(), std::vector<std::string>{got.job.id});
    // The key is the new job's now.
    auto third = store().enqueue_unique({second});
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(third->front().already_existed);
    EXPECT_EQ(third->front().job.id, got.job.id);
  }
}

}  // namespace
}  // namespace tarvon::conformance
