// Claiming due jobs through the Storage front on a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;

constexpr int64_t kNow = 10000;
const std::optional<std::string> kNoNs;

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

ClaimedJobs claim(const RunStore& s, std::vector<std::string> queues, uint32_t batch,
                  std::unordered_set<std::string> lifo = {}, const std::optional<std::string>& ns = kNoNs) {
  auto r = s.store().claim_due_jobs(queues, kNow, ns, batch, lifo);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(ClaimedJobs{});
}

// Ties on priority and due time go in insertion order (rowid), the order
// the dequeue index carries.
TEST(SqliteClaim, PriorityThenOldestThenInsertionOrder) {
  RunStore s;
  s.insert(pending_job("b", "q", 1000, 0));
  s.insert(pending_job("a", "q", 1000, 0));
  s.insert(pending_job("old-low", "q", 500, -1));
  s.insert(pending_job("late-high", "q", 2000, 5));
  const ClaimedJobs got = claim(s, {"q"}, 10);
  EXPECT_EQ(ids_of(got.claimed), (std::vector<std::string>{"late-high", "b", "a", "old-low"}));
  for (const Job& j : got.claimed) {
    EXPECT_EQ(j.status, JobStatus::Running);
    EXPECT_EQ(j.started_at, kNow);
    EXPECT_EQ(j.payload, std::string("\x01\x02", 2));  // the full row is read back
  }
}

TEST(SqliteClaim, LifoQueueTakesNewestFirst) {
  RunStore s;
  s.insert(pending_job("a", "q", 1000));
  s.insert(pending_job("b", "q", 1000));
  s.insert(pending_job("c", "q", 2000));
  s.insert(pending_job("hi", "q", 10, 1));
  EXPECT_EQ(ids_of(claim(s, {"q"}, 10, {"q"}).claimed), (std::vector<std::string>{"hi", "c", "b", "a"}));
}

TEST(SqliteClaim, DueAtNowButNotOneMillisecondLater) {
  RunStore s;
  s.insert(pending_job("now", "q", kNow));
  s.insert(pending_job("later", "q", kNow + 1));
  EXPECT_EQ(ids_of(claim(s, {"q"}, 10).claimed), (std::vector<std::string>{"now"}));
  EXPECT_EQ(s.live("later")->status, JobStatus::Pending);
}

TEST(SqliteClaim, ExpiredCandidatesAreArchivedCancelledAndDoNotCountAgainstTheBatch) {
  RunStore s;
  Job gone = pending_job("gone", "q", 100);
  gone.expires_at = kNow - 1;
  Job edge = pending_job("edge", "q", 200);
  edge.expires_at = kNow;
  s.insert(gone);
  s.insert(edge);
  s.insert(pending_job("third", "q", 300));
  const ClaimedJobs got = claim(s, {"q"}, 2);
  EXPECT_EQ(ids_of(got.claimed), (std::vector<std::string>{"edge", "third"}));
  ASSERT_EQ(ids_of(got.expired), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(got.expired[0].status, JobStatus::Cancelled);
  EXPECT_FALSE(s.live("gone"));
  const auto archived = s.archived("gone");
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::Cancelled);  // cancelled, not failed
  EXPECT_EQ(archived->error, "expired before execution");
  EXPECT_EQ(archived->completed_at, kNow);
}

TEST(SqliteClaim, DependenciesHoldAJobUntilTheyAreComplete) {
  RunStore s;
  Job dep = pending_job("dep", "other", 100);
  Job child = pending_job("child", "q", 100);
  child.has_deps = true;
  s.insert(dep);
  s.insert(child);
  s.depend("child", "dep");
  EXPECT_TRUE(claim(s, {"q"}, 10).claimed.empty());
  EXPECT_EQ(s.live("child")->status, JobStatus::Pending);

  s.exec("UPDATE jobs SET status = 1 WHERE id = 'dep'");  // running still holds it
  EXPECT_TRUE(claim(s, {"q"}, 10).claimed.empty());

  ASSERT_TRUE(s.store().complete_job("dep", std::nullopt, kNoNs));  // archived as complete
  EXPECT_EQ(ids_of(claim(s, {"q"}, 10).claimed), (std::vector<std::string>{"child"}));
}

TEST(SqliteClaim, DependencyCountsAsFinishedOnlyWhenCompleteOrMissing) {
  RunStore s;
  for (const char* id : {"c-missing", "c-live-done", "c-failed"}) {
    Job j = pending_job(id, "q", 100);
    j.has_deps = true;
    s.insert(j);
  }
  s.depend("c-missing", "nowhere");
  Job done = pending_job("done", "x");
  done.status = JobStatus::Complete;
  s.insert(done);
  s.depend("c-live-done", "done");
  s.insert(pending_job("dead", "x", 999999));
  ASSERT_TRUE(s.store().move_to_dead_letter(*s.live("dead"), "boom", std::nullopt, false));
  s.depend("c-failed", "dead");  // edge added after the cascade ran
  const ClaimedJobs got = claim(s, {"q"}, 10);
  std::vector<std::string> ids = ids_of(got.claimed);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c-live-done", "c-missing"}));
}

TEST(SqliteClaim, BatchSpansQueuesInOrder) {
  RunStore s;
  for (int i = 0; i < 2; ++i) s.insert(pending_job("a" + std::to_string(i), "A", 100 + i));
  for (int i = 0; i < 5; ++i) s.insert(pending_job("b" + std::to_string(i), "B", 100 + i));
  EXPECT_EQ(ids_of(claim(s, {"A", "B"}, 3).claimed), (std::vector<std::string>{"a0", "a1", "b0"}));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs WHERE status = 0"), 4);
}

TEST(SqliteClaim, BatchOfZeroClaimsNothing) {
  RunStore s;
  s.insert(pending_job("a", "q", 100));
  // Another connection holds the write lock: a claim that opened a
  // transaction would wait out the busy timeout and fail.
  auto held = s.sqlite().with_connection([&](PooledConn& c) -> Result<void> {
    if (auto r = c.conn.exec("BEGIN IMMEDIATE"); !r) return r;
    auto r = s.store().claim_due_jobs({"q"}, kNow, kNoNs, 0, {});
    EXPECT_TRUE(r && r->claimed.empty());
    return c.conn.exec("ROLLBACK");
  });
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(s.live("a")->status, JobStatus::Pending);
}

TEST(SqliteClaim, NamespaceScopesTheClaim) {
  RunStore s;
  Job in_ns = pending_job("ns", "q", 100);
  in_ns.ns = "tenant";
  s.insert(in_ns);
  s.insert(pending_job("plain", "q", 100));
  EXPECT_EQ(ids_of(claim(s, {"q"}, 10, {}, std::string("tenant")).claimed), (std::vector<std::string>{"ns"}));
  EXPECT_EQ(ids_of(claim(s, {"q"}, 10).claimed), (std::vector<std::string>{"plain"}));
}

TEST(SqliteClaim, AnOwnersClaimTakesTheExecutionClaimsInTheSameTransaction) {
  RunStore s;
  for (const char* id : {"a", "b", "c"}) s.insert(pending_job(id, "q", 100));
  s.exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ('b', 'other', 1, 7)");
  auto r = s.store().claim_due_jobs({"q"}, kNow, kNoNs, 10, {}, std::string("me"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(ids_of(r->claimed), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(r->epochs.size(), 3u);
  EXPECT_FALSE(r->epochs[1]);
  for (size_t i : {0u, 2u}) {
    ASSERT_TRUE(r->epochs[i]);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + r->claimed[i].id +
                      "' AND worker_id = 'me' AND claimed_at = 10000 AND epoch = " + std::to_string(*r->epochs[i])),
              1);
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'b' AND worker_id = 'other'"), 1);

  s.insert(pending_job("d", "q", 100));
  auto one = s.store().claim_due_jobs_singly({"q"}, kNow, kNoNs, {}, std::string("me"));
  ASSERT_TRUE(one && one->claimed && one->epoch);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'd' AND epoch = " +
                    std::to_string(*one->epoch)),
            1);
  // Without an owner no claim is written.
  s.insert(pending_job("e", "q", 100));
  auto plain = s.store().claim_due_jobs({"q"}, kNow, kNoNs, 10, {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->epochs.empty());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'e'"), 0);
}

// A later queue's claim fails, at its status change or at its claim row:
// that queue's transaction is undone, and the earlier queues' jobs go back
// to pending with the claim rows taken for them, so no job is left running
// without a dispatcher or without a claim.
TEST(SqliteClaim, AFailingLaterQueuePutsTheEarlierClaimsBack) {
  struct Case {
    const char* name;
    const char* trigger;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"status change refused", "BEFORE UPDATE OF status ON jobs WHEN NEW.queue = 'B'", std::nullopt},
      {"claim row refused", "BEFORE INSERT ON execution_claims WHEN NEW.job_id = 'b'", std::string("me")},
  };
  for (const Case& tc : cases) {
    RunStore s;
    s.insert(pending_job("a", "A", 100));
    s.insert(pending_job("b", "B", 100));
    s.exec(std::string("CREATE TRIGGER refuse_b ") + tc.trigger + " BEGIN SELECT RAISE(ABORT, 'queue B refuses'); END");
    auto r = s.store().claim_due_jobs({"A", "B"}, kNow, kNoNs, 10, {}, tc.owner);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_NE(r.error().message().find("queue B refuses"), std::string::npos) << tc.name;
    for (const char* id : {"a", "b"}) {
      const auto job = s.live(id);
      ASSERT_TRUE(job) << tc.name;
      EXPECT_EQ(job->status, JobStatus::Pending) << tc.name << " " << id;
      EXPECT_FALSE(job->started_at) << tc.name << " " << id;
    }
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 0) << tc.name;
    s.exec("DROP TRIGGER refuse_b");
    EXPECT_EQ(ids_of(claim(s, {"A", "B"}, 10).claimed), (std::vector<std::string>{"a", "b"})) << tc.name;
  }
}

TEST(SqliteClaim, SinglyReturnsTheFirstJobOfTheFirstQueueThatHasOne) {
  RunStore s;
  s.insert(pending_job("b1", "B", 100));
  s.insert(pending_job("b2", "B", 200));
  Job gone = pending_job("gone", "A", 50);
  gone.expires_at = 1;
  s.insert(gone);
  auto r = s.store().claim_due_jobs_singly({"A", "B"}, kNow, kNoNs, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->claimed);
  EXPECT_EQ(r->claimed->id, "b1");
  EXPECT_EQ(ids_of(r->expired), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(s.live("b2")->status, JobStatus::Pending);

  auto none = s.store().claim_due_jobs_singly({"A"}, kNow, kNoNs, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->claimed);
}

TEST(SqliteClaim, TwoThreadsNeverClaimTheSameJob) {
  RunStore s;
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) s.insert(pending_job("j" + std::to_string(i), "q", 100 + i % 7));
  std::vector<std::string> seen[2];
  auto worker = [&](int w) {
    const Storage store = s.store().clone();
    for (;;) {
      auto r = store.claim_due_jobs({"q"}, kNow, kNoNs, 7, {});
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
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs WHERE status = 1"), kJobs);
}

TEST(SqliteClaim, RescheduleAndCounts) {
  RunStore s;
  s.insert(testing::running_job("r", 500));
  ASSERT_TRUE(s.store().reschedule_job("r", 7777, kNoNs));
  const Job r = *s.live("r");
  EXPECT_EQ(r.status, JobStatus::Pending);
  EXPECT_EQ(r.scheduled_at, 7777);
  EXPECT_FALSE(r.started_at);
  auto missing = s.store().reschedule_job("nope", 1, kNoNs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "job not found: nope");
  EXPECT_EQ(s.store().reschedule_job("r", 1, std::string("other")).error().kind(), CoreError::Kind::JobNotFound);

  Job t1 = testing::running_job("t1");
  t1.ns = "x";
  s.insert(t1);
  s.insert(testing::running_job("t2"));
  EXPECT_EQ(*s.store().count_task_jobs("task", kNoNs), 2);
  EXPECT_EQ(*s.store().count_task_jobs("task", std::string("x")), 1);
  EXPECT_EQ(*s.store().count_queue_jobs(kNoNs, JobStatus::Running), 1);  // only the job without a namespace
  EXPECT_EQ(*s.store().count_queue_jobs(kNoNs, JobStatus::Pending), 1);
  EXPECT_EQ(*s.store().count_queue_jobs(std::string("x"), JobStatus::Running), 1);
}

}  // namespace
}  // namespace tarvon
