// Execution claims and the result fence through the Storage front on a real
// SQLite file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/testing/run_fixtures.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;
using testing::running_job;

const std::optional<std::string> kNoNs;

// Joins owner and epoch into one string such as "w1/77", so a single comparison checks both. A
// missing claim row reads as "-", which lets the same helper prove that a claim is gone.
std::string claim_of(const RunStore& s, const std::string& id) {
  return s.text("SELECT worker_id || '/' || epoch FROM execution_claims WHERE job_id = '" + id + "'").value_or("-");
}

TEST(SqliteExecClaims, ASecondClaimGetsNoEpochAndChangesNothing) {
  RunStore s;
  s.insert(running_job("a"));
  auto first = s.store().claim_execution("a", "w1");
  // The outer result says whether the call worked and the inner optional whether the claim was
  // won. A refusal is therefore a successful call with no epoch inside.
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_GE(**first, 0);
  const std::string held = claim_of(s, "a");
  EXPECT_EQ(held, "w1/" + std::to_string(**first));
  // The holder itself is refused as well: a claim is not re-entrant, so w1 asking twice gets no
  // second epoch.
  for (const char* owner : {"w1", "w2"}) {
    auto again = s.store().claim_execution("a", owner);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(claim_of(s, "a"), held);
}

TEST(SqliteExecClaims, BatchClaimAlignsWithTheIds) {
  RunStore s;
  // Only "b" is held beforehand, by another owner with claim time 1 and epoch 9. No job rows are
  // inserted at all, so this also shows that a claim does not depend on a row in jobs.
  s.claim_row("b", "other", 1, 9);
  const int64_t before = now_unix_ms();
  auto r = s.store().claim_executions({"a", "b", "c"}, "w");
  ASSERT_TRUE(r) << r.error().message();
  // The refused id keeps its slot as an empty optional, so position i of the result answers
  // position i of the ids. Dropping refusals would shift the answer for "c" onto "b".
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0]);
  EXPECT_FALSE((*r)[1]);
  EXPECT_TRUE((*r)[2]);
  // The helper returns the first integer of the query, here the claim time itself and not a number
  // of rows.
  EXPECT_GE(s.count("SELECT claimed_at FROM execution_claims WHERE job_id = 'a'"), before);
  EXPECT_EQ(claim_of(s, "b"), "other/9");
  EXPECT_TRUE(s.store().claim_executions({}, "w")->empty());
}

TEST(SqliteExecClaims, EpochsAreNonNegativeAndFresh) {
  RunStore s;
  std::vector<int64_t> epochs;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "j" + std::to_string(i);
    auto e = s.store().claim_execution(id, "w");
    ASSERT_TRUE(e && *e);
    EXPECT_GE(**e, 0);
    epochs.push_back(**e);
    // Clearing frees the id for another claim. The new epoch must differ from the cleared one, or
    // a late result carrying the old epoch could not be told from a current one.
    ASSERT_TRUE(s.store().clear_execution_claim(id, kNoNs));
    auto again = s.store().claim_execution(id, "w");
    ASSERT_TRUE(again && *again);
    EXPECT_NE(**again, **e);
  }
  bool high_bit_seen = false;
  // A random 63-bit value has bit 62 set half of the time, so 64 draws that all miss it have a
  // chance of 1 in 2^64. A counter starting near zero would not reach it.
  for (int64_t e : epochs) high_bit_seen |= e >= (int64_t{1} << 62);
  EXPECT_TRUE(high_bit_seen);  // 63 random bits, not a small counter
}

TEST(SqliteExecClaims, ClearRespectsTheNamespace) {
  RunStore s;
  Job a = running_job("a");
  a.ns = "n";
  s.insert(a);
  s.claim_row("a", "w", 1, 1);
  // A clear from the wrong namespace reports success and leaves the row alone, so the claim itself
  // has to be read to see the difference.
  ASSERT_TRUE(s.store().clear_execution_claim("a", std::string("other")));
  EXPECT_EQ(claim_of(s, "a"), "w/1");
  ASSERT_TRUE(s.store().clear_execution_claim("a", std::string("n")));
  EXPECT_EQ(claim_of(s, "a"), "-");
}

TEST(SqliteExecClaims, HandOverNeedsTheOldOwnerAndSupersedesTheOldEpoch) {
  RunStore s;
  s.insert(running_job("a", 1000, 1));
  const int64_t old_epoch = **s.store().claim_execution("a", "dead-worker");
  // A hand-over must name the current owner. With the wrong name the call succeeds but holds no
  // epoch, and the row stays as it was.
  EXPECT_FALSE(*s.store().reclaim_execution("a", "someone-else", "w2"));
  EXPECT_EQ(claim_of(s, "a"), "dead-worker/" + std::to_string(old_epoch));
  auto fresh = s.store().reclaim_execution("a", "dead-worker", "w2");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE(**fresh, old_epoch);
  EXPECT_EQ(claim_of(s, "a"), "w2/" + std::to_string(**fresh));
  // The fence answers true for a superseded result, one to be dropped, and false for a result that
  // may be stored.
  EXPECT_TRUE(*s.store().check_result_fence("a", "dead-worker", 1, old_epoch, kNoNs));
  EXPECT_TRUE(*s.store().check_result_fence("a", "w2", 1, old_epoch, kNoNs));  // same owner, old epoch
  EXPECT_FALSE(*s.store().check_result_fence("a", "w2", 1, *fresh, kNoNs));
  // With no claim row there is nothing to hand over, so the answer is empty and not an error.
  EXPECT_FALSE(*s.store().reclaim_execution("gone", "w2", "w3"));
}

struct FenceCase {
  const char* name;
  std::string owner;
  int32_t attempt;
  // May be absent: the checks further down pass no epoch for a missing job and for one that is not
  // running.
  std::optional<int64_t> epoch;
  std::optional<std::string> ns;
  // The expected answer of the fence: true means the result must be dropped.
  bool superseded;
};

TEST(SqliteExecClaims, FenceAcceptsOnlyTheCurrentOwnerAttemptAndEpoch) {
  RunStore s;
  Job job = running_job("a", 1000, 2);
  job.ns = "n";
  s.insert(job);
  // The job runs in namespace "n" at attempt 2 and its claim is w1 with epoch 77. Each refused
  // case below changes just one of these values from the accepted one, so a failure points at the
  // check that broke.
  s.claim_row("a", "w1", 1, 77);
  const std::vector<FenceCase> cases = {
      {"current", "w1", 2, 77, std::nullopt, false},
      {"current in its namespace", "w1", 2, 77, std::string("n"), false},
      {"other owner", "w2", 2, 77, std::nullopt, true},
      {"earlier attempt", "w1", 1, 77, std::nullopt, true},
      {"other epoch", "w1", 2, 78, std::nullopt, true},
      {"other namespace", "w1", 2, 77, std::string("m"), true},
  };
  for (const FenceCase& c : cases) {
    auto r = s.store().check_result_fence("a", c.owner, c.attempt, c.epoch, c.ns);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.superseded) << c.name;
  }
  // A job that does not exist counts as superseded: the fence answers true, not with an error.
  EXPECT_TRUE(*s.store().check_result_fence("missing", "w1", 0, std::nullopt, kNoNs));
  s.insert(pending_job("p"));
  EXPECT_TRUE(*s.store().check_result_fence("p", "w1", 0, std::nullopt, kNoNs));  // not running
  s.insert(running_job("free", 1000, 0));
  EXPECT_FALSE(*s.store().check_result_fence("free", "anyone", 0, 5, kNoNs));  // no claim row passes
  EXPECT_EQ(claim_of(s, "free"), "-");                                        // and none is written
}

TEST(SqliteExecClaims, ASupersededResultWritesNothing) {
  RunStore s;
  s.insert(running_job("a", 1000, 0));
  const int64_t first = **s.store().claim_execution("a", "w1");
  // The job is requeued and claimed again by another worker.
  ASSERT_TRUE(*s.store().requeue_job("a", 1));
  // The requeue set the due time to 1, long past, so this claim picks the job up and makes it
  // running again. The requeue also deleted w1's claim row, without which the next claim_execution
  // would be refused.
  auto claimed = s.store().claim_due_jobs({"default"}, now_unix_ms(), kNoNs, 1, {});
  ASSERT_TRUE(claimed && claimed->claimed.size() == 1);
  const int64_t second = **s.store().claim_execution("a", "w2");
  // The result handler of w1 asks the fence first and drops its result.
  EXPECT_TRUE(*s.store().check_result_fence("a", "w1", 0, first, kNoNs));
  // Both checks use attempt 0, since a requeue does not raise the attempt. Owner and epoch alone
  // separate the old run from the new one.
  EXPECT_FALSE(*s.store().check_result_fence("a", "w2", 0, second, kNoNs));
  EXPECT_EQ(s.live("a")->status, JobStatus::Running);
  EXPECT_EQ(claim_of(s, "a"), "w2/" + std::to_string(second));
  EXPECT_FALSE(s.archived("a"));
}

TEST(SqliteExecClaims, SettleClearsOnlyWhatTheGuardAllows) {
  RunStore s;
  for (const char* id : {"a", "b", "c", "d"}) s.insert(running_job(id));
  // The last argument is the settle deadline, which "c" goes without. settle_claim answers false
  // when it ended an open window and true when it left everything as it was.
  s.claim_row("a", "w", 1, 5, 1000);
  s.claim_row("b", "w", 1, 5, 1001);
  s.claim_row("c", "w", 1, 5);
  s.claim_row("d", "w", 1, 5, 50);
  // The bound is inclusive: a deadline of 1000 has passed at 1000, while the 1001 of "b" has not.
  // "c" has no window, so a deadline guard finds nothing to end there.
  EXPECT_FALSE(*s.store().settle_claim("a", SettleGuard::deadline_passed(1000), kNoNs));
  EXPECT_TRUE(*s.store().settle_claim("b", SettleGuard::deadline_passed(1000), kNoNs));
  EXPECT_TRUE(*s.store().settle_claim("c", SettleGuard::deadline_passed(1000), kNoNs));
  // Epoch 6 does not match the stored 5, so the window stays open until the next call names the
  // right epoch.
  EXPECT_TRUE(*s.store().settle_claim("d", SettleGuard::epoch(6), kNoNs));
  EXPECT_FALSE(*s.store().settle_claim("d", SettleGuard::epoch(5), kNoNs));
  EXPECT_FALSE(*s.store().settle_claim("b", SettleGuard::unconditional(), kNoNs));
  EXPECT_TRUE(*s.store().settle_claim("b", SettleGuard::unconditional(), kNoNs));  // nothing left to settle
  EXPECT_TRUE(*s.store().settle_claim("missing", SettleGuard::unconditional(), kNoNs));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE settle_deadline_ms IS NOT NULL"), 0);
}

TEST(SqliteExecClaims, SettleGuardsOnTheJobsNamespace) {
  RunStore s;
  Job n = running_job("n");
  n.ns = "x";
  s.insert(n);
  s.insert(running_job("plain"));
  s.claim_row("n", "w", 1, 5, 10);
  s.claim_row("plain", "w", 1, 5, 10);
  EXPECT_TRUE(*s.store().settle_claim("n", SettleGuard::unconditional(), std::string("y")));
  // A job without a namespace does not match a caller that names one, just as "n" in "x" does not
  // match "y".
  EXPECT_TRUE(*s.store().settle_claim("plain", SettleGuard::unconditional(), std::string("x")));
  // Two deadlines still set prove that both mismatched calls wrote nothing, beyond what their
  // return values say.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE settle_deadline_ms IS NOT NULL"), 2);
  EXPECT_FALSE(*s.store().settle_claim("n", SettleGuard::unconditional(), std::string("x")));
}

TEST(SqliteExecClaims, PurgeDropsStaleClaimsButKeepsThoseOfRunningJobs) {
  RunStore s;
  const int64_t cutoff = now_unix_ms() - 3600000;
  s.insert(pending_job("requeued"));
  // The cutoff is exclusive: a claim taken exactly at it stays, one taken a millisecond earlier
  // goes.
  s.claim_row("at-cutoff", "w", cutoff, 1);
  s.claim_row("just-before", "w", cutoff - 1, 1);
  s.claim_row("requeued", "w", cutoff - 5000, 1);
  // Old enough to be purged, but its settle deadline lies ten minutes ahead, and an open window
  // protects the claim.
  s.claim_row("open-window", "w", cutoff - 1, 1, now_unix_ms() + 600000);
  s.insert(running_job("long-runner"));
  s.claim_row("long-runner", "w", cutoff - 7200000, 1);  // running for three hours
  auto r = s.store().purge_execution_claims(cutoff);
  ASSERT_TRUE(r) << r.error().message();
  // The two are "just-before", which has no job row, and "requeued", whose job is pending. Age
  // alone is not enough when the job is still running.
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(claim_of(s, "at-cutoff"), "w/1");
  EXPECT_EQ(claim_of(s, "just-before"), "-");
  EXPECT_EQ(claim_of(s, "requeued"), "-");
  EXPECT_EQ(claim_of(s, "open-window"), "w/1");
  EXPECT_EQ(claim_of(s, "long-runner"), "w/1");
}

TEST(SqliteExecClaims, OverdueJobsAndTheirSettleWindows) {
  RunStore s;
  auto timed = [&](const std::string& id, int64_t started_at) {
    Job j = running_job(id, started_at);
    j.timeout_ms = 1000;
    s.insert(j);
  };
  // A job is overdue only when start plus timeout is strictly below now: 9000 + 1000 = 10000 is
  // not, 8999 + 1000 = 9999 is.
  timed("edge", 9000);       // 9000 + 1000 == now: not overdue
  timed("late", 8999);       // overdue, no claim
  timed("window", 8000);     // overdue, settle window still open
  timed("settle-due", 8000);  // overdue, settle window closed
  // At 10000 a window ending at 10001 is still open and hides the job from the list. One ending at
  // exactly 10000 is closed, and the job is listed with settle_due set.
  s.claim_row("window", "w", 1, 1, 10001);
  s.claim_row("settle-due", "w", 1, 1, 10000);
  auto r = s.store().list_overdue_jobs(10000, kNoNs);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, bool> got;
  for (const OverdueJob& o : *r) got[o.job.id] = o.settle_due;
  // Comparing whole maps also proves that "edge" and "window" are absent.
  EXPECT_EQ(got, (std::map<std::string, bool>{{"late", false}, {"settle-due", true}}));
}

TEST(SqliteExecClaims, OrphansAreRunningJobsOfOwnersNotAlive) {
  RunStore s;
  s.insert(running_job("orphan"));
  s.insert(running_job("kept"));
  s.insert(pending_job("waiting"));
  Job other = running_job("other-ns");
  other.ns = "x";
  s.insert(other);
  s.claim_row("orphan", "dead", 1, 1);
  s.claim_row("kept", "alive", 1, 1);
  // The claim belongs to a dead owner, but the job is pending, so it is no orphan.
  s.claim_row("waiting", "dead", 1, 1);
  s.claim_row("other-ns", "dead", 1, 1);
  auto r = s.store().recover_orphaned_jobs({"alive"}, kNoNs);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> got;
  for (const OrphanedJob& o : *r) got[o.job.id] = o.worker_id;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"orphan", "dead"}, {"other-ns", "dead"}}));
  auto scoped = s.store().recover_orphaned_jobs({"alive"}, std::string("x"));
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ((*scoped)[0].job.id, "other-ns");
  // An empty list of live owners yields no orphans. Read literally it would make every claimed
  // running job an orphan, including those whose workers are alive.
  EXPECT_TRUE(s.store().recover_orphaned_jobs({}, kNoNs)->empty());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 4);  // claims stay in place
}

}  // namespace
}  // namespace tarvon
