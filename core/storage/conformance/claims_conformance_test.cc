// Claiming due jobs, the claim order, expiry on the way, dependencies,
// namespaces and the counts around claims: the same on every store.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::ids_of;
using testing::pending_job;
using testing::running_job;

constexpr int64_t kNow = 10000;
const std::optional<std::string> kClaimsNoNs;

ClaimedJobs claims_claim(const Storage& store, std::vector<std::string> queues, uint32_t batch,
                  std::unordered_set<std::string> lifo = {}, const std::optional<std::string>& ns = kClaimsNoNs) {
  auto r = store.claim_due_jobs(queues, kNow, ns, batch, ClaimOptions{.lifo_queues = std::move(lifo)});
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(ClaimedJobs{});
}

// How a store breaks a tie on priority and due time is its own (SQLite:
// insertion order); here the first inserted also has the smaller id. The
// priorities stay within 0..999, where every store orders them alike (Redis
// ranks every priority below 0 as 0, and every one above 999 as 999).
TEST_P(ClaimsConformance, ClaimPriorityThenOldestFirst) {
  h().put_job(pending_job("a", "q", 1000, 1));
  h().put_job(pending_job("b", "q", 1000, 1));
  h().put_job(pending_job("old-low", "q", 500, 0));
  h().put_job(pending_job("late-high", "q", 2000, 5));
  const ClaimedJobs got = claims_claim(store(), {"q"}, 10);
  EXPECT_EQ(ids_of(got.claimed), (std::vector<std::string>{"late-high", "a", "b", "old-low"}));
  for (const Job& j : got.claimed) {
    EXPECT_EQ(j.status, JobStatus::Running);
    EXPECT_EQ(j.started_at, kNow);
    EXPECT_EQ(j.payload, std::string("\x01\x02", 2));  // the full row is read back
  }
}

// Where a store's claim order differs today: SQLite breaks a tie on
// priority and due time by the order the jobs were written (its rowid), the
// rule every store is to keep; PostgreSQL and Redis break it by id.
struct ClaimsDifferences {
  bool ties_go_in_insertion_order = true;
};

ClaimsDifferences claims_differences_of(const std::string& store_name) {
  ClaimsDifferences d;
  if (store_name == "postgres" || store_name == "redis") d.ties_go_in_insertion_order = false;
  return d;
}

// Ties on priority and due time go in the order the jobs were written,
// whatever their ids; a LIFO queue takes the last written first.
TEST_P(ClaimsConformance, ClaimTiesGoInInsertionOrder) {
  const bool written = claims_differences_of(GetParam().name).ties_go_in_insertion_order;
  h().put_job(pending_job("b", "q", 1000, 0));
  h().put_job(pending_job("a", "q", 1000, 0));
  h().put_job(pending_job("c", "q", 1000, 0));
  EXPECT_EQ(ids_of(claims_claim(store(), {"q"}, 10).claimed),
            written ? (std::vector<std::string>{"b", "a", "c"}) : (std::vector<std::string>{"a", "b", "c"}));
  h().put_job(pending_job("y", "lifo", 1000, 0));
  h().put_job(pending_job("x", "lifo", 1000, 0));
  EXPECT_EQ(ids_of(claims_claim(store(), {"lifo"}, 10, {"lifo"}).claimed),
            written ? (std::vector<std::string>{"x", "y"}) : (std::vector<std::string>{"y", "x"}));
}

// A batch of nothing claims nothing and takes no write step.
TEST_P(ClaimsConformance, ClaimBatchOfZeroClaimsNothingAndWritesNothing) {
  h().put_job(pending_job("a", "q", 100));
  h().fail_write_step(1, StepFault::Busy);
  auto r = store().claim_due_jobs({"q"}, kNow, kClaimsNoNs, 0, {}, std::string("w1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->claimed.empty());
  EXPECT_EQ(h().unfired_faults(), 1u);
  EXPECT_EQ(h().live_row("a")->status, JobStatus::Pending);
  EXPECT_FALSE(h().claim_record("a"));
}

TEST_P(ClaimsConformance, ClaimLifoQueueTakesNewestFirst) {
  h().put_job(pending_job("a", "q", 1000));
  h().put_job(pending_job("b", "q", 1000));
  h().put_job(pending_job("c", "q", 2000));
  h().put_job(pending_job("hi", "q", 10, 1));
  EXPECT_EQ(ids_of(claims_claim(store(), {"q"}, 10, {"q"}).claimed), (std::vector<std::string>{"hi", "c", "b", "a"}));
}

TEST_P(ClaimsConformance, ClaimDueAtNowButNotOneMillisecondLater) {
  h().put_job(pending_job("now", "q", kNow));
  h().put_job(pending_job("later", "q", kNow + 1));
  EXPECT_EQ(ids_of(claims_claim(store(), {"q"}, 10).claimed), (std::vector<std::string>{"now"}));
  EXPECT_EQ(h().live_row("later")->status, JobStatus::Pending);
}

TEST_P(ClaimsConformance, ClaimExpiredCandidatesAreArchivedCancelledAndDoNotCountAgainstTheBatch) {
  Job gone = pending_job("gone", "q", 100);
  gone.expires_at = kNow - 1;
  Job edge = pending_job("edge", "q", 200);
  edge.expires_at = kNow;
  h().put_job(gone);
  h().put_job(edge);
  h().put_job(pending_job("third", "q", 300));
  const ClaimedJobs got = claims_claim(store(), {"q"}, 2);
  EXPECT_EQ(ids_of(got.claimed), (std::vector<std::string>{"edge", "third"}));
  ASSERT_EQ(ids_of(got.expired), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(got.expired[0].status, JobStatus::Cancelled);
  EXPECT_FALSE(h().live_row("gone"));
  const auto archived = h().archived_row("gone");
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::Cancelled);  // cancelled, not failed
  EXPECT_EQ(archived->error, "expired before execution");
  EXPECT_EQ(archived->completed_at, kNow);
}

// A job that expires before it runs will never complete, so the jobs waiting
// on it, directly or through another, end cancelled with it instead of
// waiting for ever.
TEST_P(ClaimsConformance, ClaimExpiringAJobCancelsTheJobsWaitingOnIt) {
  Job gone = pending_job("gone", "q", 100);
  gone.expires_at = kNow - 1;
  h().put_job(gone);
  for (const char* id : {"child", "grandchild"}) {
    Job waiting = pending_job(id, "later", 100);
    waiting.has_deps = true;
    h().put_job(waiting);
  }
  h().put_dependency("child", "gone");
  h().put_dependency("grandchild", "child");
  h().put_job(pending_job("free", "later", 100));
  const ClaimedJobs got = claims_claim(store(), {"q"}, 1);
  EXPECT_TRUE(got.claimed.empty());
  ASSERT_EQ(ids_of(got.expired), (std::vector<std::string>{"gone"}));
  for (const char* id : {"child", "grandchild"}) {
    EXPECT_FALSE(h().live_row(id)) << id;
    const auto archived = h().archived_row(id);
    ASSERT_TRUE(archived) << id;
    EXPECT_EQ(archived->status, JobStatus::Cancelled) << id;
    EXPECT_EQ(archived->completed_at, kNow) << id;
  }
  EXPECT_EQ(h().archived_row("child")->error, "dependency cancelled: gone");
  EXPECT_EQ(h().live_row("free")->status, JobStatus::Pending);
}

TEST_P(ClaimsConformance, ClaimDependenciesHoldAJobUntilTheyAreComplete) {
  Job dep = pending_job("dep", "other", 100);
  Job child = pending_job("child", "q", 100);
  child.has_deps = true;
  h().put_job(dep);
  h().put_job(child);
  h().put_dependency("child", "dep");
  EXPECT_TRUE(claims_claim(store(), {"q"}, 10).claimed.empty());
  EXPECT_EQ(h().live_row("child")->status, JobStatus::Pending);

  ASSERT_EQ(ids_of(claims_claim(store(), {"other"}, 10).claimed), std::vector<std::string>{"dep"});  // running still holds it
  EXPECT_TRUE(claims_claim(store(), {"q"}, 10).claimed.empty());

  auto completed = store().complete_job("dep", std::nullopt, kClaimsNoNs);  // archived as complete
  ASSERT_TRUE(completed) << completed.error().message();
  EXPECT_EQ(ids_of(claims_claim(store(), {"q"}, 10).claimed), (std::vector<std::string>{"child"}));
}

TEST_P(ClaimsConformance, ClaimDependencyCountsAsFinishedOnlyWhenCompleteOrMissing) {
  for (const char* id : {"c-missing", "c-live-done", "c-failed"}) {
    Job j = pending_job(id, "q", 100);
    j.has_deps = true;
    h().put_job(j);
  }
  h().put_dependency("c-missing", "nowhere");
  Job done = pending_job("done", "x");
  done.status = JobStatus::Complete;
  h().put_job(done);
  h().put_dependency("c-live-done", "done");
  h().put_job(pending_job("dead", "x", 999999));
  auto dead = store().move_to_dead_letter(*h().live_row("dead"), "boom", std::nullopt, false);
  ASSERT_TRUE(dead) << dead.error().message();
  h().put_dependency("c-failed", "dead");  // edge added after the cascade ran
  const ClaimedJobs got = claims_claim(store(), {"q"}, 10);
  std::vector<std::string> ids = ids_of(got.claimed);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c-live-done", "c-missing"}));
}

// One batch walking past an expired, a not-ready and a claimed-before
// candidate: the jobs it takes come back in dispatch order with the epochs
// of the claims it stored, aligned; a claim already on record is kept, with
// no epoch for it; candidates past the batch stay pending.
TEST_P(ClaimsConformance, ClaimWithOwnerAlignsEpochsWithTheJobsInDispatchOrder) {
  // Inserted neither in dispatch nor in id order, so that neither row order
  // a read by ids may come back in passes for the dispatch order.
  h().put_job(pending_job("last", "q", 400));
  h().put_job(pending_job("dep", "other", 100));
  Job held = pending_job("held", "q", 200);
  held.has_deps = true;
  h().put_job(held);
  h().put_dependency("held", "dep");
  Job gone = pending_job("gone", "q", 250);
  gone.expires_at = kNow - 1;
  h().put_job(gone);
  h().put_job(pending_job("stale", "q", 300));
  h().put_claim(ClaimRecord{"stale", "dead-worker", 50, 77, std::nullopt});
  h().put_job(pending_job("first", "q", 100));
  h().put_job(pending_job("spare", "q", 500));

  auto r = store().claim_due_jobs({"q"}, kNow, kClaimsNoNs, 3, {}, std::string("w1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids_of(r->claimed), (std::vector<std::string>{"first", "stale", "last"}));
  EXPECT_EQ(ids_of(r->expired), (std::vector<std::string>{"gone"}));
  ASSERT_EQ(r->epochs.size(), r->claimed.size());
  for (size_t i = 0; i < r->claimed.size(); ++i) {
    const Job& job = r->claimed[i];
    EXPECT_EQ(job.status, JobStatus::Running) << job.id;
    EXPECT_EQ(job.started_at, kNow) << job.id;
    EXPECT_EQ(h().live_row(job.id)->status, JobStatus::Running) << job.id;
    const auto record = h().claim_record(job.id);
    ASSERT_TRUE(record) << job.id;
    if (job.id == "stale") {
      EXPECT_FALSE(r->epochs[i]);
      EXPECT_EQ(record->owner, "dead-worker");
      EXPECT_EQ(record->epoch, 77);
      continue;
    }
    ASSERT_TRUE(r->epochs[i]) << job.id;
    EXPECT_EQ(record->owner, "w1") << job.id;
    EXPECT_EQ(record->epoch, r->epochs[i]) << job.id;
  }
  EXPECT_NE(r->epochs[0], r->epochs[2]);
  for (const char* id : {"held", "spare", "dep"}) {
    EXPECT_EQ(h().live_row(id)->status, JobStatus::Pending) << id;
    EXPECT_FALSE(h().claim_record(id)) << id;
  }
}

TEST_P(ClaimsConformance, ClaimBatchSpansQueuesInOrder) {
  for (int i = 0; i < 2; ++i) h().put_job(pending_job("a" + std::to_string(i), "A", 100 + i));
  for (int i = 0; i < 5; ++i) h().put_job(pending_job("b" + std::to_string(i), "B", 100 + i));
  EXPECT_EQ(ids_of(claims_claim(store(), {"A", "B"}, 3).claimed), (std::vector<std::string>{"a0", "a1", "b0"}));
  EXPECT_EQ(*store().count_queue_jobs(kClaimsNoNs, JobStatus::Pending), 4);
}

// A claim over several queues takes each queue in a step of its own; when a
// later queue's step fails, the jobs the earlier steps took go back to
// pending, their execution claims dropped, before the error is returned, so
// none is left running without a worker to run it.
TEST_P(ClaimsConformance, ClaimFailingInALaterQueueHandsBackTheEarlierQueuesJobs) {
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    const std::string round = std::to_string(static_cast<int>(fault));
    for (int i = 0; i < 2; ++i) h().put_job(pending_job("a" + round + std::to_string(i), "A" + round, 100 + i));
    for (int i = 0; i < 2; ++i) h().put_job(pending_job("b" + round + std::to_string(i), "B" + round, 100 + i));
    h().fail_write_step(2, fault);
    auto failed = store().claim_due_jobs({"A" + round, "B" + round}, kNow, kClaimsNoNs, 10, {}, std::string("w1"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_store_failure(failed.error())) << failed.error().message();
    EXPECT_EQ(h().unfired_faults(), 0u);
    for (const char* q : {"a", "b"}) {
      for (int i = 0; i < 2; ++i) {
        const std::string id = q + round + std::to_string(i);
        EXPECT_EQ(h().live_row(id)->status, JobStatus::Pending) << id;
        EXPECT_EQ(h().live_row(id)->started_at, std::nullopt) << id;
      }
    }
    EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 0);
    EXPECT_EQ(ids_of(claims_claim(store(), {"A" + round, "B" + round}, 10).claimed),
              (std::vector<std::string>{"a" + round + "0", "a" + round + "1", "b" + round + "0", "b" + round + "1"}));
  }
}

TEST_P(ClaimsConformance, ClaimNamespaceScopesTheClaim) {
  Job in_ns = pending_job("ns", "q", 100);
  in_ns.ns = "tenant";
  h().put_job(in_ns);
  h().put_job(pending_job("plain", "q", 100));
  EXPECT_EQ(ids_of(claims_claim(store(), {"q"}, 10, {}, std::string("tenant")).claimed), (std::vector<std::string>{"ns"}));
  EXPECT_EQ(ids_of(claims_claim(store(), {"q"}, 10).claimed), (std::vector<std::string>{"plain"}));
}

TEST_P(ClaimsConformance, ClaimSinglyReturnsTheFirstJobOfTheFirstQueueThatHasOne) {
  h().put_job(pending_job("b1", "B", 100));
  h().put_job(pending_job("b2", "B", 200));
  Job gone = pending_job("gone", "A", 50);
  gone.expires_at = 1;
  h().put_job(gone);
  auto r = store().claim_due_jobs_singly({"A", "B"}, kNow, kClaimsNoNs, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->claimed);
  EXPECT_EQ(r->claimed->id, "b1");
  EXPECT_EQ(ids_of(r->expired), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(h().live_row("b2")->status, JobStatus::Pending);

  auto none = store().claim_due_jobs_singly({"A"}, kNow, kClaimsNoNs, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->claimed);
}

// A single claim with an owner takes the job's execution claim at the
// claim's instant; a claim without an owner takes none.
TEST_P(ClaimsConformance, ClaimSinglyWithAnOwnerTakesTheExecutionClaimAndWithoutNone) {
  h().put_job(pending_job("d", "q", 100));
  auto one = store().claim_due_jobs_singly({"q"}, kNow, kClaimsNoNs, {}, std::string("me"));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(one->claimed && one->epoch);
  const auto record = h().claim_record("d");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner, "me");
  EXPECT_EQ(record->claimed_at, kNow);
  EXPECT_EQ(record->epoch, one->epoch);

  h().put_job(pending_job("e", "q", 100));
  h().put_job(pending_job("f", "q", 100));
  auto plain = store().claim_due_jobs({"q"}, kNow, kClaimsNoNs, 10, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(ids_of(plain->claimed), (std::vector<std::string>{"e", "f"}));
  EXPECT_TRUE(plain->epochs.empty());
  auto single = store().claim_due_jobs_singly({"q"}, kNow, kClaimsNoNs, {});
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->claimed);
  EXPECT_FALSE(h().claim_record("e"));
  EXPECT_FALSE(h().claim_record("f"));
}

// The jobs of excluded tasks are no candidates: 500 of them ahead of the
// others (at a higher priority, due first) fill no window, single or batch,
// oldest or newest first, and the others come in their usual order. The
// excluded jobs stay pending and are claimed as before once no longer
// excluded; more tasks than a claim may leave out is refused, taking
// nothing.
TEST_P(ClaimsConformance, ClaimLeavesTheJobsOfExcludedTasksOutOfItsCandidates) {
  constexpr int kGated = 500;
  for (int i = 0; i < kGated; ++i) {
    Job gated = pending_job("gated-" + std::to_string(1000 + i), "q", 100 + i, 10);
    gated.task_name = "gated";
    h().put_job(gated);
  }
  Job hi = pending_job("hi", "q", 900, 5);
  hi.task_name = "other";
  h().put_job(hi);
  Job a = pending_job("a", "q", 800, 0);
  a.task_name = "also";
  h().put_job(a);
  Job b = pending_job("b", "q", 850, 0);
  b.task_name = "other";
  h().put_job(b);

  const ClaimOptions leave_out{.excluded_tasks = {"gated", "absent"}};
  auto single = store().claim_due_jobs_singly({"q"}, kNow, kClaimsNoNs, leave_out, std::string("w1"));
  ASSERT_TRUE(single) << single.error().message();
  ASSERT_TRUE(single->claimed);
  EXPECT_EQ(single->claimed->id, "hi");

  const ClaimOptions newest_first{.lifo_queues = {"q"}, .excluded_tasks = {"gated"}};
  auto batch = store().claim_due_jobs({"q"}, kNow, kClaimsNoNs, 10, newest_first, std::string("w1"));
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(ids_of(batch->claimed), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(batch->epochs.size(), 2u);
  EXPECT_EQ(*store().count_queue_jobs(kClaimsNoNs, JobStatus::Pending), kGated);

  std::unordered_set<std::string> too_many;
  for (size_t i = 0; i <= kMaxExcludedTasks; ++i) too_many.insert("t" + std::to_string(i));
  auto refused = store().claim_due_jobs({"q"}, kNow, kClaimsNoNs, 10, ClaimOptions{.excluded_tasks = too_many});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Config);
  too_many.erase(too_many.begin());
  auto most = store().claim_due_jobs({"q"}, kNow, kClaimsNoNs, 2, ClaimOptions{.excluded_tasks = too_many});
  ASSERT_TRUE(most) << most.error().message();
  EXPECT_EQ(ids_of(most->claimed), (std::vector<std::string>{"gated-1000", "gated-1001"}));
  EXPECT_EQ(*store().count_queue_jobs(kClaimsNoNs, JobStatus::Pending), kGated - 2);
}

// With a task left out, the other tasks' jobs still come in the queue's
// dispatch order across tasks: priority, then due time (oldest or newest
// first), then the order they were written in, each task holding more jobs
// than a claim reads at once, ties of priority and due time across tasks,
// and a batch as wide as single claims.
TEST_P(ClaimsConformance, LeavingATaskOutKeepsTheOthersInDispatchOrder) {
  struct Written {
    std::string id;
    int64_t due;
    int32_t priority;
  };
  for (bool newest : {false, true}) {
    SCOPED_TRACE(newest ? "newest first" : "oldest first");
    const std::string queue = newest ? "lifo" : "fifo";
    std::vector<Written> others;
    for (int i = 0; i < 450; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%s-%04d", queue.c_str(), i);
      Job j = pending_job(id, queue, 100 + 10 * ((i * 7) % 13), i % 5 == 0 ? 5 : 0);
      j.task_name = i % 9 == 0 ? "gated" : "task-" + std::to_string(i % 3);
      if (j.task_name != "gated") others.push_back({j.id, j.scheduled_at, j.priority});
      h().put_job(j);
    }
    std::stable_sort(others.begin(), others.end(), [newest](const Written& a, const Written& b) {
      if (a.priority != b.priority) return a.priority > b.priority;
      if (a.due != b.due) return newest ? a.due > b.due : a.due < b.due;
      return newest ? a.id > b.id : a.id < b.id;
    });
    std::vector<std::string> expected;
    for (const Written& w : others) expected.push_back(w.id);
    std::unordered_set<std::string> lifo;
    if (newest) lifo.insert(queue);
    const ClaimOptions leave_out{.lifo_queues = lifo, .excluded_tasks = {"gated"}};
    std::vector<std::string> claimed;
    for (uint32_t batch = 1; claimed.size() < expected.size(); batch = batch == 1 ? 40 : 1) {
      auto r = store().claim_due_jobs({queue}, kNow, kClaimsNoNs, batch, leave_out);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_FALSE(r->claimed.empty()) << claimed.size() << " claimed";
      for (const Job& j : r->claimed) claimed.push_back(j.id);
    }
    EXPECT_EQ(claimed, expected);
    auto none = store().claim_due_jobs({queue}, kNow, kClaimsNoNs, 10, leave_out);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->claimed.empty());
  }
}

TEST_P(ClaimsConformance, ClaimTwoThreadsNeverClaimTheSameJob) {
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) h().put_job(pending_job("j" + std::to_string(i), "q", 100 + i % 7));
  std::vector<std::string> seen[2];
  auto worker = [&](int w) {
    const Storage clone = store().clone();
    for (;;) {
      auto r = clone.claim_due_jobs({"q"}, kNow, kClaimsNoNs, 7, {});
      ASSERT_TRUE(r) << r.error().message();
      if (r->claimed.empty()) return;
      for (const Job& j : r->claimed) seen[w].push_back(j.id);
    }
  };
  std::thread t0(worker, 0);
  std::thread t1(worker, 1);
  t0.join();
  t1.join();
  std::set<std::string> all(seen[0].begin(), seen[0].end());
  for (const auto& id : seen[1]) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(*store().count_queue_jobs(kClaimsNoNs, JobStatus::Running), kJobs);
}

TEST_P(ClaimsConformance, ClaimRescheduleAndCounts) {
  h().put_job(running_job("r", 500));
  auto rescheduled = store().reschedule_job("r", 7777, kClaimsNoNs);
  ASSERT_TRUE(rescheduled) << rescheduled.error().message();
  const Job r = *h().live_row("r");
  EXPECT_TRUE(testing::pending_again(r, 7777));
  auto missing = store().reschedule_job("nope", 1, kClaimsNoNs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "job not found: nope");
  EXPECT_EQ(store().reschedule_job("r", 1, std::string("other")).error().kind(), CoreError::Kind::JobNotFound);

  Job t1 = running_job("t1");
  t1.ns = "x";
  h().put_job(t1);
  h().put_job(running_job("t2"));
  EXPECT_EQ(*store().count_task_jobs("task", kClaimsNoNs), 2);
  EXPECT_EQ(*store().count_task_jobs("task", std::string("x")), 1);
  EXPECT_EQ(*store().count_queue_jobs(kClaimsNoNs, JobStatus::Running), 1);  // only the job without a namespace
  EXPECT_EQ(*store().count_queue_jobs(kClaimsNoNs, JobStatus::Pending), 1);
  EXPECT_EQ(*store().count_queue_jobs(std::string("x"), JobStatus::Running), 1);
}

}  // namespace
}  // namespace tarvon::conformance
