// Execution claims and the result fence: taking, clearing, handing over,
// settling and purging claims, the overdue and orphan reads: the same on
// every store.
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing::running_job;

// Passed as the namespace argument this means the job's namespace is not compared. The fence cases
// below accept a job of namespace "n" with it, while an empty string is compared like any other
// namespace.
const std::optional<std::string> kNoNs;

// Builds a claim row for put_claim, so that a test fixes owner, time and epoch itself instead of
// taking a fresh epoch from the store. Without the last argument the claim has no settle window,
// and a null epoch makes a claim that the fence compares by owner alone.
ClaimRecord claim(const std::string& job_id, const std::string& owner, int64_t claimed_at,
                  std::optional<int64_t> epoch, std::optional<int64_t> settle_deadline_ms = std::nullopt) {
  return ClaimRecord{job_id, owner, claimed_at, epoch, settle_deadline_ms};
}

// "owner/epoch" of the job's claim, "-" without one.
std::string claim_of(const StoreHarness& h, const std::string& id) {
  const auto c = h.claim_record(id);
  if (!c) return "-";
  // A claim without an epoch reads as "w1/" with nothing after the slash, so it differs both from
  // "-" and from epoch 0, which reads "w1/0".
  return c->owner + "/" + (c->epoch ? std::to_string(*c->epoch) : std::string());
}

// How many of the jobs' claims still wait to settle.
int settling(const StoreHarness& h, std::initializer_list<const char*> ids) {
  // A missing claim and a claim without a settle deadline both count as zero. A result of 0
  // therefore says that no window is open, not that the rows are gone.
  int n = 0;
  for (const char* id : ids) {
    const auto c = h.claim_record(id);
    if (c && c->settle_deadline_ms) ++n;
  }
  return n;
}

// A claim answers in two layers: the outer result tells whether the store could work, the inner
// optional holds the epoch. A refused claim is a successful call with an empty inner value, so the
// two are checked apart.
TEST_P(ExecClaimsConformance, ExecClaimASecondClaimGetsNoEpochAndChangesNothing) {
  h().put_job(running_job("a"));
  auto first = store().claim_execution("a", "w1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_GE(**first, 0);
  const std::string held = claim_of(h(), "a");
  EXPECT_EQ(held, "w1/" + std::to_string(**first));
  // The holder itself is refused just as a stranger is: claiming is not re-entrant, and a second
  // call by "w1" must not hand out a new epoch that would make its first one stale.
  for (const char* owner : {"w1", "w2"}) {
    auto again = store().claim_execution("a", owner);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(claim_of(h(), "a"), held);
}

// No job rows are stored here, so claiming must work on ids alone. The answer has one slot per id
// in the order given, and an id that is already held leaves its slot empty instead of failing the
// batch or shifting the others.
TEST_P(ExecClaimsConformance, ExecClaimBatchClaimAlignsWithTheIds) {
  h().put_claim(claim("b", "other", 1, 9));
  // Read before the call, so it is a lower bound for the claim time the store stamps during the
  // call.
  const int64_t before = now_unix_ms();
  auto r = store().claim_executions({"a", "b", "c"}, "w");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0]);
  EXPECT_FALSE((*r)[1]);
  EXPECT_TRUE((*r)[2]);
  EXPECT_GE(h().claim_record("a")->claimed_at, before);
  EXPECT_EQ(claim_of(h(), "b"), "other/9");
  // An empty batch is a success with an empty answer, not an error.
  EXPECT_TRUE(store().claim_executions({}, "w")->empty());
}

// An epoch has to be unlike the one before it, because the fence tells two claims of the same
// owner apart by epoch alone.
TEST_P(ExecClaimsConformance, ExecClaimEpochsAreNonNegativeAndFresh) {
  std::vector<int64_t> epochs;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "j" + std::to_string(i);
    auto e = store().claim_execution(id, "w");
    ASSERT_TRUE(e && *e);
    EXPECT_GE(**e, 0);
    epochs.push_back(**e);
    // The claim must be cleared first. While it is held the next claim would give no epoch, and
    // there would be nothing to compare.
    ASSERT_TRUE(store().clear_execution_claim(id, kNoNs));
    auto again = store().claim_execution(id, "w");
    ASSERT_TRUE(again && *again);
    EXPECT_NE(**again, **e);
  }
  // With 63 random bits, bit 62 is set in about half of the epochs, so that all 64 miss it has a
  // chance of 1 in 2^64. A counter that starts low would not reach 2^62 at all.
  bool high_bit_seen = false;
  for (int64_t e : epochs) high_bit_seen |= e >= (int64_t{1} << 62);
  EXPECT_TRUE(high_bit_seen);  // 63 random bits, not a small counter
}

TEST_P(ExecClaimsConformance, ExecClaimClearRespectsTheNamespace) {
  Job a = running_job("a");
  a.ns = "n";
  h().put_job(a);
  h().put_claim(claim("a", "w", 1, 1));
  // A clear under the wrong namespace still succeeds and leaves the row in place. The caller can't
  // tell from the answer that nothing was cleared, hence the look at the claim afterwards.
  ASSERT_TRUE(store().clear_execution_claim("a", std::string("other")));
  EXPECT_EQ(claim_of(h(), "a"), "w/1");
  ASSERT_TRUE(store().clear_execution_claim("a", std::string("n")));
  EXPECT_EQ(claim_of(h(), "a"), "-");
}

// A hand-over compares the owner it is told with the one in the claim and replaces owner and epoch
// together. With the wrong old owner it gives no epoch and leaves the claim as it was.
TEST_P(ExecClaimsConformance, ExecClaimHandOverNeedsTheOldOwnerAndSupersedesTheOldEpoch) {
  h().put_job(running_job("a", 1000, 1));
  const int64_t old_epoch = **store().claim_execution("a", "dead-worker");
  EXPECT_FALSE(*store().reclaim_execution("a", "someone-else", "w2"));
  EXPECT_EQ(claim_of(h(), "a"), "dead-worker/" + std::to_string(old_epoch));
  auto fresh = store().reclaim_execution("a", "dead-worker", "w2");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE(**fresh, old_epoch);
  EXPECT_EQ(claim_of(h(), "a"), "w2/" + std::to_string(**fresh));
  // The fence answers true for a superseded result, one to drop, and false for a result that may
  // go on. The old worker fails on its name here, and the next line fails on the epoch alone.
  EXPECT_TRUE(*store().check_result_fence("a", "dead-worker", 1, old_epoch, kNoNs));
  EXPECT_TRUE(*store().check_result_fence("a", "w2", 1, old_epoch, kNoNs));  // same owner, old epoch
  EXPECT_FALSE(*store().check_result_fence("a", "w2", 1, *fresh, kNoNs));
  // Without a claim there is nothing to take over: the answer is empty, and no claim is created by
  // the attempt.
  EXPECT_FALSE(*store().reclaim_execution("gone", "w2", "w3"));
}

// One question to the fence about a job of namespace "n" at attempt 2, held by "w1" with epoch 77.
// The rows expected to be superseded each change one of these values, so a failure points at the
// comparison that broke.
struct FenceCase {
  const char* name;
  std::string owner;
  int32_t attempt;
  std::optional<int64_t> epoch;
  std::optional<std::string> ns;
  bool superseded;
};

// Owner, attempt, epoch and namespace are each compared on their own. After the table come the
// states the table can't express: no job, a job that isn't running, no claim, a claim without an
// epoch, and unusual namespaces.
TEST_P(ExecClaimsConformance, ExecClaimFenceAcceptsOnlyTheCurrentOwnerAttemptAndEpoch) {
  Job job = running_job("a", 1000, 2);
  job.ns = "n";
  h().put_job(job);
  h().put_claim(claim("a", "w1", 1, 77));
  const std::vector<FenceCase> cases = {
      {"current", "w1", 2, 77, std::nullopt, false},
      {"current in its namespace", "w1", 2, 77, std::string("n"), false},
      {"other owner", "w2", 2, 77, std::nullopt, true},
      {"earlier attempt", "w1", 1, 77, std::nullopt, true},
      {"other epoch", "w1", 2, 78, std::nullopt, true},
      {"other namespace", "w1", 2, 77, std::string("m"), true},
      {"the empty namespace is a namespace, not a pass", "w1", 2, 77, std::string(""), true},
  };
  for (const FenceCase& c : cases) {
    auto r = store().check_result_fence("a", c.owner, c.attempt, c.epoch, c.ns);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.superseded) << c.name;
  }
  // A job that doesn't exist counts as superseded, so a late result for a removed job is dropped
  // and not reported as an error.
  EXPECT_TRUE(*store().check_result_fence("missing", "w1", 0, std::nullopt, kNoNs));
  h().put_job(pending_job("p"));
  EXPECT_TRUE(*store().check_result_fence("p", "w1", 0, std::nullopt, kNoNs));  // not running
  h().put_job(running_job("free", 1000, 0));
  EXPECT_FALSE(*store().check_result_fence("free", "anyone", 0, 5, kNoNs));  // no claim row passes
  EXPECT_EQ(claim_of(h(), "free"), "-");                                        // and none is written
  // A claim without an epoch is compared on its owner alone.
  h().put_job(running_job("no-epoch", 1000, 0));
  h().put_claim(claim("no-epoch", "w1", 1, std::nullopt));
  // The caller brings epoch 5 and the claim has none, which must pass; only the next line, with
  // another owner, is refused.
  EXPECT_FALSE(*store().check_result_fence("no-epoch", "w1", 0, 5, kNoNs));
  EXPECT_TRUE(*store().check_result_fence("no-epoch", "w2", 0, 5, kNoNs));
  // A job without a namespace is not in the empty one; a job stored in the
  // empty namespace is.
  EXPECT_TRUE(*store().check_result_fence("free", "anyone", 0, 5, std::string("")));
  // This job gets no claim row, and a missing claim passes the fence. The namespace is thus the
  // only thing that can decide the two checks that follow.
  Job empty_ns = running_job("empty-ns", 1000, 0);
  empty_ns.ns = "";
  h().put_job(empty_ns);
  EXPECT_FALSE(*store().check_result_fence("empty-ns", "anyone", 0, std::nullopt, std::string("")));
  EXPECT_TRUE(*store().check_result_fence("empty-ns", "anyone", 0, std::nullopt, std::string("n")));
  // A namespace its document holds escaped (a quote, a backslash, a line
  // break, a non-ASCII letter) is compared as the text it stands for.
  Job escaped = running_job("escaped-ns", 1000, 3);
  // The last two bytes are the UTF-8 form of one letter, so the comparison has to work on the
  // decoded text and not on escape sequences.
  escaped.ns = "q\"\\\n\xc3\xa9";
  h().put_job(escaped);
  h().put_claim(claim("escaped-ns", "w1", 1, 5));
  EXPECT_FALSE(*store().check_result_fence("escaped-ns", "w1", 3, 5, escaped.ns));
  // "q" is the part of the namespace before the quote. A reader that stops at the escaped quote
  // would find "q" and wrongly take the two as equal.
  EXPECT_TRUE(*store().check_result_fence("escaped-ns", "w1", 3, 5, std::string("q")));
  EXPECT_TRUE(*store().check_result_fence("escaped-ns", "w1", 2, 5, escaped.ns));
  EXPECT_FALSE(*store().check_result_fence("escaped-ns", "w1", 3, 5, kNoNs));
  EXPECT_TRUE(*store().check_result_fence("escaped-ns", "w2", 3, 5, escaped.ns));
}

// Follows a slow worker through a requeue: w1 claims, the job goes back and is claimed by w2, then
// w1 comes with its result. The fence must refuse w1 and still pass w2.
TEST_P(ExecClaimsConformance, ExecClaimASupersededResultWritesNothing) {
  h().put_job(running_job("a", 1000, 0));
  const int64_t first = **store().claim_execution("a", "w1");
  // The job is requeued and claimed again by another worker.
  ASSERT_TRUE(*store().requeue_job("a", 1));
  // No worker is named in this call, so it only makes the job running. The claim is taken by the
  // separate call below.
  auto claimed = store().claim_due_jobs({"default"}, now_unix_ms(), kNoNs, 1, {});
  ASSERT_TRUE(claimed && claimed->claimed.size() == 1);
  // The double unwrap relies on w1's claim being gone by now, since a held claim would give no
  // epoch.
  const int64_t second = **store().claim_execution("a", "w2");
  // The result handler of w1 asks the fence first and drops its result.
  EXPECT_TRUE(*store().check_result_fence("a", "w1", 0, first, kNoNs));
  // Both workers ask with attempt 0, because the requeue counted no attempt. Owner and epoch alone
  // tell the old run from the new one.
  EXPECT_FALSE(*store().check_result_fence("a", "w2", 0, second, kNoNs));
  // Asking the fence is a pure read: after both answers the job still runs, w2 still holds it and
  // nothing has reached the archive.
  EXPECT_EQ(h().live_row("a")->status, JobStatus::Running);
  EXPECT_EQ(claim_of(h(), "a"), "w2/" + std::to_string(second));
  EXPECT_FALSE(h().archived_row("a"));
}

// settle_claim answers in the sense of the fence: false when this call settled the claim, true
// when the guard refused or nothing was left to settle. A true answer is therefore no proof that
// the window is still open.
TEST_P(ExecClaimsConformance, ExecClaimSettleClearsOnlyWhatTheGuardAllows) {
  for (const char* id : {"a", "b", "c", "d"}) h().put_job(running_job(id));
  h().put_claim(claim("a", "w", 1, 5, 1000));
  h().put_claim(claim("b", "w", 1, 5, 1001));
  h().put_claim(claim("c", "w", 1, 5));
  h().put_claim(claim("d", "w", 1, 5, 50));
  // The deadline bound is inclusive: 1000 has passed at 1000 and is settled, while 1001 on "b" has
  // not. "c" has no deadline, so there is nothing a deadline guard could settle.
  EXPECT_FALSE(*store().settle_claim("a", SettleGuard::deadline_passed(1000), kNoNs));
  EXPECT_TRUE(*store().settle_claim("b", SettleGuard::deadline_passed(1000), kNoNs));
  EXPECT_TRUE(*store().settle_claim("c", SettleGuard::deadline_passed(1000), kNoNs));
  // The epoch guard ties the settling to one particular claim, so a call that knows only an
  // outdated epoch can't close the window of a newer one.
  EXPECT_TRUE(*store().settle_claim("d", SettleGuard::epoch(6), kNoNs));
  EXPECT_FALSE(*store().settle_claim("d", SettleGuard::epoch(5), kNoNs));
  EXPECT_FALSE(*store().settle_claim("b", SettleGuard::unconditional(), kNoNs));
  EXPECT_TRUE(*store().settle_claim("b", SettleGuard::unconditional(), kNoNs));  // nothing left to settle
  EXPECT_TRUE(*store().settle_claim("missing", SettleGuard::unconditional(), kNoNs));
  EXPECT_EQ(settling(h(), {"a", "b", "c", "d"}), 0);
}

TEST_P(ExecClaimsConformance, ExecClaimSettleGuardsOnTheJobsNamespace) {
  Job n = running_job("n");
  n.ns = "x";
  h().put_job(n);
  h().put_job(running_job("plain"));
  h().put_claim(claim("n", "w", 1, 5, 10));
  h().put_claim(claim("plain", "w", 1, 5, 10));
  EXPECT_TRUE(*store().settle_claim("n", SettleGuard::unconditional(), std::string("y")));
  // A job without a namespace does not belong to "x", so naming one leaves its claim alone even
  // with an unconditional guard.
  EXPECT_TRUE(*store().settle_claim("plain", SettleGuard::unconditional(), std::string("x")));
  // Both windows must still be open here. The answers above would look the same if the claims had
  // been settled before.
  EXPECT_EQ(settling(h(), {"n", "plain"}), 2);
  EXPECT_FALSE(*store().settle_claim("n", SettleGuard::unconditional(), std::string("x")));
}

TEST_P(ExecClaimsConformance, ExecClaimPurgeDropsStaleClaimsButKeepsThoseOfRunningJobs) {
  // One hour back. A claim is stale when its time is strictly below the cutoff, so "at-cutoff"
  // stays and "just-before", one millisecond older, goes.
  const int64_t cutoff = now_unix_ms() - 3600000;
  h().put_job(pending_job("requeued"));
  h().put_claim(claim("at-cutoff", "w", cutoff, 1));
  h().put_claim(claim("just-before", "w", cutoff - 1, 1));
  h().put_claim(claim("requeued", "w", cutoff - 5000, 1));
  // Old enough to be purged, but its settle deadline lies ten minutes ahead. An open window
  // protects the claim although no running job stands behind it.
  h().put_claim(claim("open-window", "w", cutoff - 1, 1, now_unix_ms() + 600000));
  h().put_job(running_job("long-runner"));
  h().put_claim(claim("long-runner", "w", cutoff - 7200000, 1));  // running for three hours
  auto r = store().purge_execution_claims(cutoff);
  ASSERT_TRUE(r) << r.error().message();
  // The two are "just-before" and "requeued". The latter has a job row, but that job is pending,
  // and only a running job keeps a stale claim alive.
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(claim_of(h(), "at-cutoff"), "w/1");
  EXPECT_EQ(claim_of(h(), "just-before"), "-");
  EXPECT_EQ(claim_of(h(), "requeued"), "-");
  EXPECT_EQ(claim_of(h(), "open-window"), "w/1");
  EXPECT_EQ(claim_of(h(), "long-runner"), "w/1");
}

TEST_P(ExecClaimsConformance, ExecClaimOverdueJobsAndTheirSettleWindows) {
  auto timed = [&](const std::string& id, int64_t started_at) {
    Job j = running_job(id, started_at);
    j.timeout_ms = 1000;
    h().put_job(j);
  };
  timed("edge", 9000);       // 9000 + 1000 == now: not overdue
  timed("late", 8999);       // overdue, no claim
  timed("window", 8000);     // overdue, settle window still open
  timed("settle-due", 8000);  // overdue, settle window closed
  // The deadline is one past the time asked for, 10000, so "window" is left out of the list
  // altogether although its job is overdue. At exactly 10000, as for "settle-due", the window
  // counts as closed and the job is listed with settle_due set.
  h().put_claim(claim("window", "w", 1, 1, 10001));
  h().put_claim(claim("settle-due", "w", 1, 1, 10000));
  auto r = store().list_overdue_jobs(10000, kNoNs);
  ASSERT_TRUE(r) << r.error().message();
  // Keyed by id, so the test does not depend on the order of the list.
  std::map<std::string, bool> got;
  for (const OverdueJob& o : *r) got[o.job.id] = o.settle_due;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"late", false}, {"settle-due", true}}));
}

// One row with an extreme user timeout must not make the maintenance read
// fail: PostgreSQL would raise on the bigint sum of started_at + timeout_ms.
TEST_P(ExecClaimsConformance, ExecClaimOverdueReadSurvivesExtremeTimeouts) {
  const int64_t now = now_unix_ms();
  auto timed = [&](const std::string& id, int64_t timeout_ms) {
    // Each job started five seconds ago, so the timeout alone decides which of them are overdue.
    Job j = running_job(id, now - 5000);
    j.timeout_ms = timeout_ms;
    h().put_job(j);
  };
  timed("forever", std::numeric_limits<int64_t>::max());
  timed("below-now", now - 1);         // the largest timeout that still adds up
  timed("no-timeout", 0);              // 0 means no timeout
  // Added plainly to the start time this would give an end far before now and list the job. Like
  // 0, a negative value must count as no timeout.
  timed("negative", std::numeric_limits<int64_t>::min());
  timed("late", 1000);
  // The second read shows that listing changes nothing: the overdue job is found again and the
  // extreme rows still do no harm.
  for (int tick = 0; tick < 2; ++tick) {
    auto r = store().list_overdue_jobs(now, kNoNs);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> ids;
    for (const OverdueJob& o : *r) ids.push_back(o.job.id);
    EXPECT_EQ(ids, std::vector<std::string>{"late"});
  }
}

// A batch claim larger than any one statement's parameter budget is taken
// whole, aligned with the ids, and a second batch only gets the new ones.
TEST_P(ExecClaimsConformance, ExecClaimTwelveThousandIdsAreClaimedInChunks) {
  constexpr int kIds = 12000;
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back("job-" + std::to_string(i));
  auto first = store().claim_executions(ids, "w1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), static_cast<size_t>(kIds));
  for (const auto& epoch : *first) ASSERT_TRUE(epoch && *epoch >= 0);
  // One claim for each id, so no chunk was lost or written twice. The last id is looked at below
  // because it falls into the final chunk.
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), kIds);
  EXPECT_EQ(claim_of(h(), "job-11999"), "w1/" + std::to_string(*first->back()));
  // The upper half, job-6000 to job-11999, is held already. With ten new ids appended the batch
  // has 6010 entries.
  std::vector<std::string> overlap(ids.begin() + kIds / 2, ids.end());
  for (int i = kIds; i < kIds + 10; ++i) overlap.push_back("job-" + std::to_string(i));
  auto second = store().claim_executions(overlap, "w2");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->size(), overlap.size());
  // Indexes 0 to 5999 are held by w1 and must come back empty; 6000 to 6009 are new and get an
  // epoch. Refusals and successes in one large batch must keep their places across chunk borders.
  for (size_t i = 0; i < overlap.size(); ++i) EXPECT_EQ((*second)[i].has_value(), i >= kIds / 2) << overlap[i];
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), kIds + 10);
  EXPECT_EQ(claim_of(h(), "job-0"), "w1/" + std::to_string(*first->front()));
}

// One put-back of a job at attempt 2 in namespace "n": what the store holds before it, what the
// caller believes, and whether the two agree well enough for it to land.
struct PutBackCase {
  const char* name;
  std::optional<std::pair<std::string, int64_t>> held;  // the job's claim before the step: owner, epoch
  ResultFence fence;
  std::optional<std::string> ns;
  bool lands;
};

// A put-back either makes the job pending with its claim gone, or, when the
// attempt no longer holds the job, answers ClaimLost and changes nothing.
TEST_P(ExecClaimsConformance, PutBackReleasesTheClaimWithTheJobOrNothing) {
  using Held = std::pair<std::string, int64_t>;
  // The fence lists owner, attempt and epoch. A fence without an epoch lands on the owner and
  // attempt alone, and a job without any claim can be put back too, as nobody else holds it.
  const std::vector<PutBackCase> cases = {
      {"the holder", Held{"w1", 77}, {"w1", 2, 77}, std::nullopt, true},
      {"the holder in its namespace", Held{"w1", 77}, {"w1", 2, 77}, std::string("n"), true},
      {"the holder without its epoch", Held{"w1", 77}, {"w1", 2, std::nullopt}, std::nullopt, true},
      {"a job left without a claim", std::nullopt, {"w1", 2, 77}, std::nullopt, true},
      {"another owner", Held{"w2", 77}, {"w1", 2, 77}, std::nullopt, false},
      {"another epoch", Held{"w1", 78}, {"w1", 2, 77}, std::nullopt, false},
      {"an earlier attempt", Held{"w1", 77}, {"w1", 1, 77}, std::nullopt, false},
      {"another namespace", Held{"w1", 77}, {"w1", 2, 77}, std::string("m"), false},
  };
  int n = 0;
  for (const PutBackCase& c : cases) {
    // All cases share one store, so each gets a job id of its own; otherwise the claim and status
    // left by one case would decide the next.
    const std::string id = "a" + std::to_string(n++);
    Job job = running_job(id, 1000, 2);
    job.ns = "n";
    h().put_job(job);
    if (c.held) h().put_claim(claim(id, c.held->first, 1, c.held->second));
    // Taken before the call, because a refused put-back is judged by the claim being exactly the
    // same afterwards.
    const std::string before = claim_of(h(), id);
    auto r = store().put_back_claimed(id, c.fence, 5000, c.ns);
    const std::optional<Job> row = h().live_row(id);
    ASSERT_TRUE(row) << c.name;
    if (c.lands) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(row->status, JobStatus::Pending) << c.name;
      EXPECT_EQ(row->scheduled_at, 5000) << c.name;
      EXPECT_EQ(row->retry_count, 2) << c.name;  // no attempt counted
      EXPECT_EQ(claim_of(h(), id), "-") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost) << c.name;
      EXPECT_EQ(row->status, JobStatus::Running) << c.name;
      EXPECT_EQ(claim_of(h(), id), before) << c.name;
    }
  }
}

// A put-back that runs again after it landed (its answer was lost), once
// the job was claimed again by another worker, moves nothing: the job put
// back is found by the next claim, and the late step leaves that claim.
TEST_P(ExecClaimsConformance, PutBackThatComesLateLeavesTheNextClaimAlone) {
  h().put_job(pending_job("a", "q", 1000));
  const int64_t now = now_unix_ms();
  // Naming the worker makes this one call both start the job and write its claim, and epochs lines
  // up with claimed by index.
  auto first = store().claim_due_jobs({"q"}, now, kNoNs, 1, {}, std::string("w1"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->claimed.size(), 1u);
  ASSERT_TRUE(first->epochs.at(0));
  // Built from what the claim returned, not from fixed values, as a worker would do it. The same
  // fence is used again further down as the late repeat.
  const ResultFence fence{"w1", first->claimed[0].retry_count, first->epochs[0]};
  // The new due time, 1000, lies before now, so the claim by w2 finds the job at once with the
  // same clock value.
  ASSERT_TRUE(store().put_back_claimed("a", fence, 1000, kNoNs));
  EXPECT_EQ(claim_of(h(), "a"), "-");
  auto again = store().claim_due_jobs({"q"}, now, kNoNs, 1, {}, std::string("w2"));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->claimed.size(), 1u) << "the job put back is claimable";
  const std::string held = claim_of(h(), "a");
  // The attempt number is still the same, since a put-back counts none. Only the owner and epoch
  // show that this call belongs to an earlier claim.
  auto late = store().put_back_claimed("a", fence, 1000, kNoNs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreError::Kind::ClaimLost);
  EXPECT_EQ(h().live_row("a")->status, JobStatus::Running);
  EXPECT_EQ(claim_of(h(), "a"), held);
  EXPECT_EQ(store().put_back_claimed("gone", fence, 1000, kNoNs).error().kind(), CoreError::Kind::ClaimLost);
}

// An orphan is a running job whose claim names a worker outside the given list, or that has no
// claim. "waiting" has a dead owner too, but is pending and so not an orphan.
TEST_P(ExecClaimsConformance, ExecClaimOrphansAreRunningJobsOfOwnersNotAliveOrOfNone) {
  h().put_job(running_job("orphan"));
  h().put_job(running_job("kept"));
  h().put_job(pending_job("waiting"));
  h().put_job(running_job("claimless"));  // its claim released while it stayed running
  Job other = running_job("other-ns");
  other.ns = "x";
  h().put_job(other);
  h().put_claim(claim("orphan", "dead", 1, 1));
  h().put_claim(claim("kept", "alive", 1, 1));
  h().put_claim(claim("waiting", "dead", 1, 1));
  h().put_claim(claim("other-ns", "dead", 1, 1));
  auto r = store().recover_orphaned_jobs({"alive"}, kNoNs);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> got;
  for (const OrphanedJob& o : *r) got[o.job.id] = o.worker_id;
  // The job without a claim is reported with an empty worker id, which is how a caller tells it
  // from a job whose owner died.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"orphan", "dead"}, {"other-ns", "dead"}, {"claimless", ""}}));
  auto scoped = store().recover_orphaned_jobs({"alive"}, std::string("x"));
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ((*scoped)[0].job.id, "other-ns");
  // An empty list of live workers gives no orphans. Read literally it would make each running job
  // an orphan and take work from workers that are merely not listed.
  EXPECT_TRUE(store().recover_orphaned_jobs({}, kNoNs)->empty());
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 4);  // claims stay in place
}

// A worker's own claims, read as they are: the running jobs it holds,
// whether or not it saw them, and none of another owner's, of a job no
// longer running, or of another namespace when one is given.
TEST_P(ExecClaimsConformance, JobsClaimedByAreTheRunningJobsUnderTheOwnersClaims) {
  h().put_job(running_job("mine"));
  h().put_job(running_job("mine-too"));
  h().put_job(running_job("theirs"));
  h().put_job(pending_job("put-back"));
  h().put_job(running_job("claimless"));
  Job other = running_job("other-ns");
  other.ns = "x";
  h().put_job(other);
  h().put_claim(claim("mine", "me", 1, 1));
  h().put_claim(claim("mine-too", "me", 2, 1));
  h().put_claim(claim("theirs", "them", 1, 1));
  // A leftover claim on a job that is pending again: the claim alone is not enough, the job must
  // also be running.
  h().put_claim(claim("put-back", "me", 1, 1));
  h().put_claim(claim("other-ns", "me", 1, 1));
  // Collects into a set because the order of the answer is not part of the contract. It unwraps
  // the result without a check, so each caller asserts success first.
  const auto ids = [](const Result<std::vector<Job>>& r) {
    std::set<std::string> out;
    for (const Job& j : *r) out.insert(j.id);
    return out;
  };
  auto all = store().jobs_claimed_by("me", kNoNs);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(all), (std::set<std::string>{"mine", "mine-too", "other-ns"}));
  auto scoped = store().jobs_claimed_by("me", std::string("x"));
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(ids(scoped), (std::set<std::string>{"other-ns"}));
  auto none = store().jobs_claimed_by("nobody", kNoNs);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // The missing owner of "claimless" must not be read as an empty name, or asking for "" would
  // return it.
  EXPECT_TRUE(store().jobs_claimed_by("", kNoNs)->empty()) << "a running job without a claim is nobody's";
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 5);  // claims stay in place
}

}  // namespace
}  // namespace tarvon::conformance
