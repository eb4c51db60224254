// The durable-step journal: loading a job's recorded steps, committing run
// and sleep steps under the attempt's execution claim, the divergence and
// limit refusals, a sleep parking the job, and the journal leaving with the
// job: the same on every store.
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing::running_job;

using OptText = std::optional<std::string>;

// Epoch stored in each claim row planted by hand, so a fence can name it exactly or miss it by
// one, as the kEpoch + 1 case does.
constexpr int64_t kEpoch = 7;
// Worker w1 on attempt 0, with the epoch and the namespace left open. A fence field left open is
// not compared, so this fence passes on owner and attempt alone. It fits what claimed() stores by
// default. A job claimed through claim_due_jobs gets its own epoch, which tests read from the
// answer.
const StepFence kOwner{"w1", 0, std::nullopt, std::nullopt};

// Without a result the write keeps the field's default instead of an explicit empty string. Stores
// must treat the two as the same step, which a test below relies on.
StepWrite run_write(const std::string& key, int32_t seq, const OptText& result, const std::string& job = "j1") {
  StepWrite w{job, key, std::nullopt, seq, StepKind::Run};
  if (result) w.result = *result;
  return w;
}

// The wake time is not part of the write. It goes to commit_sleep_step as its own argument,
// because a replay may ask for another time and still be the same step.
StepWrite sleep_write(const std::string& key, int32_t seq, const std::string& job = "j1") {
  return StepWrite{job, key, std::nullopt, seq, StepKind::Sleep};
}

// Job `id` running on `attempt` under w1's claim with epoch 7.
void claimed(StoreHarness& h, const std::string& id = "j1", int32_t attempt = 0) {
  // Job and claim are put in place directly rather than through claim_due_jobs, so the epoch is
  // known in advance and attempts other than 0 can be set up.
  h.put_job(running_job(id, 1000, attempt));
  h.put_claim({id, "w1", 1000, kEpoch, std::nullopt});
}

// A result's error text, or "ok" when it succeeded: one value to compare.
template <typename T>
std::string outcome(const Result<T>& r) {
  // Only success or failure is tested here, not the value inside: a Result<bool> holding false
  // still reads "ok". Where it matters whether a step was new or repeated, tests look at the value
  // itself.
  return r ? std::string("ok") : r.error().message();
}

// The step operations of one store on job j1 by default.
class Journal {
 public:
  // Keeps a reference only, so the harness that owns the store must outlive the Journal.
  explicit Journal(const Storage& store) : store_(store) {}
  // The answer is false when the step was newly recorded and true when it repeats a recorded one.
  // An error means it was refused.
  Result<bool> run(const std::string& key, int32_t seq, const OptText& result, const StepFence& fence = kOwner,
                   const StepLimits& limits = StepLimits{}) const {
    return store_.commit_run_step(run_write(key, seq, result), fence, limits);
  }
  // Success carries whether the sleep was a replay and the deadline that holds, which for a replay
  // is the stored one and not wake_at.
  Result<SleepCommitResult> sleep(const std::string& key, int32_t seq, int64_t wake_at,
                                  const StepFence& fence = kOwner, const StepLimits& limits = StepLimits{}) const {
    return store_.commit_sleep_step(sleep_write(key, seq), fence, wake_at, limits);
  }
  std::vector<RecordedStep> load(const OptText& ns = std::nullopt, const std::string& job = "j1") const {
    auto r = store_.load_job_steps(job, ns);
    // ASSERT needs a void function, so a failed load is reported with EXPECT and gives an empty
    // list. The caller's own checks then fail as well.
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::vector<RecordedStep>{});
  }

 private:
  const Storage& store_;
};

// Keeps the order in which the store returned the steps, so comparing keys also checks the order
// by position.
std::vector<std::string> keys(const std::vector<RecordedStep>& steps) {
  std::vector<std::string> out;
  for (const RecordedStep& s : steps) out.push_back(s.step_key);
  return out;
}

using Keys = std::vector<std::string>;

// Where the Redis journal legitimately differs: it finds a gap by the
// missing row before the position, without counting the rows, so its
// refusal names "the next unused position" instead of the count; and it
// keeps a job's namespace once per journal, not per row.
struct StepsDifferences {
  bool gap_names_the_next_position = true;
  bool rows_carry_their_own_namespace = true;
};

// Chosen by the harness name: every name but "redis" gets the defaults, the stricter expectations
// on both points. A further store that differs has to be added here, or its tests compare with the
// wrong text or rows.
StepsDifferences steps_differences_of(const std::string& store_name) {
  StepsDifferences d;
  if (store_name == "redis") {
    d.gap_names_the_next_position = false;
    d.rows_carry_their_own_namespace = false;
  }
  return d;
}

// A result with a zero byte inside, as encoded results have.
std::string value(int i) { return std::string("v") + '\0' + std::to_string(i); }

TEST_P(StepsConformance, StepsCommittedInTurnLoadBackInPositionOrder) {
  claimed(h());
  Journal j(store());
  // Taken before the first commit as a lower bound for created_at, which the store stamps itself
  // during the commit.
  const int64_t before = now_unix_ms();
  for (int i = 0; i < 3; ++i) {
    auto r = j.run("k" + std::to_string(i), i, value(i));
    ASSERT_TRUE(r) << r.error().message();
    // False means recorded now, not repeated.
    EXPECT_FALSE(*r);
  }
  // A repeat of a recorded step with the same bytes is harmless and writes nothing.
  EXPECT_EQ(j.run("k1", 1, value(1)).value(), true);
  // Three rows after four successful commits: the repeat of k1 added none.
  EXPECT_EQ(h().count_records(Records::Steps, "j1"), 3);

  const std::vector<RecordedStep> steps = j.load();
  ASSERT_EQ(keys(steps), (Keys{"k0", "k1", "k2"}));
  for (int i = 0; i < 3; ++i) {
    const RecordedStep& s = steps[static_cast<size_t>(i)];
    EXPECT_EQ(s.job_id, "j1");
    EXPECT_EQ(s.seq, i);
    EXPECT_EQ(s.kind, StepKind::Run);
    // Compared with its length, because value(1) is the three bytes 'v', zero, '1'. A store that
    // cut results at the zero byte would give back "v" for all three steps.
    EXPECT_EQ(s.result, std::optional<std::string>(value(i)));
    EXPECT_FALSE(s.wake_at);
    EXPECT_GE(s.created_at, before);
  }
  // A job without a journal loads as an empty list, not as an error.
  EXPECT_TRUE(j.load(std::nullopt, "other").empty());
}

// Commits of one job are taken one after the other: of racing commits at
// one position, one records its step and each later one compares with it.
TEST_P(StepsConformance, StepsRacingCommitsAtOnePositionRecordOneStep) {
  constexpr int kWriters = 8;
  struct Case {
    const char* what;
    bool same_key;
  };
  for (const Case c : {Case{"the same step", true}, Case{"different keys", false}}) {
    SCOPED_TRACE(c.what);
    // Each case gets its own store, since both commit at position 0 of j1 and the second would
    // otherwise meet the first one's row.
    auto harness = GetParam().make();
    StoreHarness& s = *harness;
    claimed(s);
    std::latch start(kWriters);
    // Every slot starts as an error of another kind, so a writer that never stored its answer
    // fails the divergence check below instead of passing as a result. Each thread writes only its
    // own slot and the slots are read after the joins, so no lock is needed.
    std::vector<Result<bool>> results(kWriters, fail(CoreError::other("not run")));
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Every thread works through its own clone, made before the latch so that cloning does not
        // spread the commits out in time.
        const Storage front = s.store().clone();
        const std::string key = c.same_key ? std::string("k0") : "k0-" + std::to_string(i);
        // Holds each writer until all eight have arrived, so that the commits really overlap.
        start.arrive_and_wait();
        results[static_cast<size_t>(i)] = front.commit_run_step(run_write(key, 0, "v"), kOwner, StepLimits{});
      });
    }
    for (std::thread& t : writers) t.join();
    int recorded = 0;
    int repeats = 0;
    int diverged = 0;
    for (const Result<bool>& r : results) {
      // The outer test is success, the inner one the repeat flag. With eight writers the same key
      // gives 1 recorded and 7 repeats, and different keys give 1 recorded and 7 divergences.
      if (r) {
        (*r ? repeats : recorded) += 1;
      } else {
        EXPECT_EQ(r.error().kind(), CoreError::Kind::StepDivergence) << r.error().message();
        diverged += 1;
      }
    }
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(repeats, c.same_key ? kWriters - 1 : 0);
    EXPECT_EQ(diverged, c.same_key ? 0 : kWriters - 1);
    EXPECT_EQ(s.count_records(Records::Steps, "j1"), 1);
  }
}

TEST_P(StepsConformance, StepsARunWithoutResultAndOneWithAnEmptyResultAreTheSameStep) {
  claimed(h());
  Journal j(store());
  EXPECT_EQ(j.run("k0", 0, std::nullopt).value(), false);
  EXPECT_EQ(j.run("k0", 0, std::nullopt).value(), true);
  EXPECT_EQ(j.run("k0", 0, "").value(), true);
  const std::vector<RecordedStep> steps = j.load();
  ASSERT_EQ(steps.size(), 1u);
  // Accepts either form on loading: a store may give back no result or an empty one.
  EXPECT_EQ(steps[0].result.value_or(""), "");
}

TEST_P(StepsConformance, StepsCommitsThatBreakTheRecordDivergeAndChangeNothing) {
  struct Case {
    const char* what;
    bool sleep;
    std::string key;
    int32_t seq;
    std::string result;
    std::string message;
  };
  const std::string prefix = "step divergence on job j1 at position ";
  // Every case below starts with positions 0, 1 and 2 recorded, so the next free position is 3.
  // Stores that count rows name it in the refusal.
  const std::string next_free =
      steps_differences_of(GetParam().name).gap_names_the_next_position ? "position 3" : "the next unused position";
  const Case cases[] = {
      {"a gap", false, "k4", 4, "x", prefix + "4: expected " + next_free + ", found position 4"},
      {"other bytes", false, "k0", 0, "changed",
       prefix + "0: expected the stored result of 'k0', found a different result for the same step"},
      {"another key at a recorded position", false, "other", 1, "v1",
       prefix + "1: expected a run step 'k1', found a run step 'other'"},
      {"a recorded key at a new position", false, "k0", 3, "v0",
       prefix + "3: expected an unused step key, found 'k0', already committed at position 0"},
      {"a run where a sleep is recorded", false, "nap", 2, "x",
       prefix + "2: expected a sleep step 'nap', found a run step 'nap'"},
      {"a sleep where a run is recorded", true, "k1", 1, "",
       prefix + "1: expected a run step 'k1', found a sleep step 'k1'"},
      {"a sleep under another key", true, "doze", 2, "",
       prefix + "2: expected a sleep step 'nap', found a sleep step 'doze'"},
      {"a sleep with a recorded key at a new position", true, "k0", 3, "",
       prefix + "3: expected an unused step key, found 'k0', already committed at position 0"},
      {"a sleep past the next position", true, "doze", 5, "", prefix + "5: expected " + next_free + ", found position 5"},
  };
  // Each case runs against its own journal of k0, k1 and nap. A commit is matched by position
  // first: at a recorded position kind, key and bytes must agree, and at a new one the key must be
  // unused and the position the next. So k0 with its own bytes "v0" is still refused at position
  // 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto harness = GetParam().make();
    StoreHarness& s = *harness;
    Journal j(s.store());
    claimed(s);
    ASSERT_TRUE(j.run("k0", 0, "v0"));
    ASSERT_TRUE(j.run("k1", 1, "v1"));
    // This sleep parks the job and drops its claim, so the job has to be claimed again before the
    // case can run.
    ASSERT_TRUE(j.sleep("nap", 2, 5000));
    // The next attempt picks the job up again after its nap.
    auto woken = s.store().claim_due_jobs({"default"}, 5000, std::nullopt, 1, {}, std::string("w1"));
    ASSERT_TRUE(woken && woken->claimed.size() == 1) << outcome(woken);
    // The fence names the new claim's epoch, while the attempt stays 0 because a sleep is not a
    // retry. With a fence that did not match, every case would answer claim lost before the
    // journal was compared.
    const StepFence fence{"w1", 0, woken->epochs[0], std::nullopt};

    const std::string error =
        c.sleep ? outcome(j.sleep(c.key, c.seq, 9000, fence)) : outcome(j.run(c.key, c.seq, c.result, fence));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(s.count_records(Records::Steps, "j1"), 3);
    const std::optional<Job> job = s.live_row("j1");
    ASSERT_TRUE(job);
    // Still running and still claimed: a refused sleep must not park the job either.
    EXPECT_EQ(job->status, JobStatus::Running);
    EXPECT_EQ(s.count_records(Records::Claims, "j1"), 1);
  }
}

TEST_P(StepsConformance, StepsASleepRecordedWithoutADeadlineCannotBeReplayed) {
  claimed(h());
  // Plants one sleep row at position 0, under the key k0, with no wake time. A commit cannot leave
  // such a row, since it always passes a deadline.
  h().put_step_rows("j1", 0, 1, "sleep", 0);
  // The 5000 asked for here must not stand in for the missing deadline. The commit diverges and
  // the job keeps running under its claim.
  auto r = Journal(store()).sleep("k0", 0, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::StepDivergence);
  EXPECT_EQ(r.error().message(),
            "step divergence on job j1 at position 0: expected a sleep step with a deadline, found 'k0' with none");
  EXPECT_EQ(h().live_row("j1")->status, JobStatus::Running);
  EXPECT_EQ(h().count_records(Records::Claims, "j1"), 1);
}

TEST_P(StepsConformance, StepsLimitsHoldAtTheirEffectiveValues) {
  // Far above every ceiling. A configured limit counts only up to its ceiling, so with this value
  // the ceiling is what holds.
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  struct Case {
    const char* what;
    StepLimits limits;
    int32_t recorded;
    int64_t recorded_bytes;  // per row
    size_t result_bytes;
    bool sleep;
    std::string error;  // empty: committed
  };
  const StepLimits defaults;
  // Counts and totals include the step being committed, and a limit may be reached but not passed.
  // Sixteen rows of 262143 bytes make 4194288: 16 more bytes give exactly 4194304 and pass, 17
  // give 4194305 and are refused. At the ceiling, 64 rows of 1048576 bytes already fill 67108864,
  // so one more byte is too much.
  const Case cases[] = {
      {"the thousandth step", defaults, 999, 0, 1, false, ""},
      {"the step after a thousand", defaults, 1000, 0, 1, false,
       "step 'new' exceeds the step count limit: 1001 > 1000"},
      {"a sleep after a thousand", defaults, 1000, 0, 0, true, "step 'new' exceeds the step count limit: 1001 > 1000"},
      {"a configured count", StepLimits{kHuge, kHuge, 3}, 3, 0, 1, false,
       "step 'new' exceeds the step count limit: 4 > 3"},
      {"a count over the ceiling", StepLimits{kHuge, kHuge, kHuge}, 100000, 0, 1, false,
       "step 'new' exceeds the step count limit: 100001 > 100000"},
      {"exactly the total", defaults, 16, 262143, 16, false, ""},
      {"one byte past the total", defaults, 16, 262143, 17, false,
       "step 'new' exceeds the total bytes limit: 4194305 > 4194304"},
      {"a sleep adds no bytes", defaults, 16, 262144, 0, true, ""},
      {"an empty result adds no bytes", defaults, 16, 262144, 0, false, ""},
      {"a configured total", StepLimits{kHuge, 10, kHuge}, 2, 5, 1, false,
       "step 'new' exceeds the total bytes limit: 11 > 10"},
      {"a total over the ceiling", StepLimits{kHuge, kHuge, kHuge}, 64, 1048576, 1, false,
       "step 'new' exceeds the total bytes limit: 67108865 > 67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto harness = GetParam().make();
    StoreHarness& s = *harness;
    claimed(s);
    // Fills positions 0 up to recorded - 1 directly, which avoids up to 100000 commits. The new
    // step therefore goes to position c.recorded, the next free one, and only a limit can refuse
    // it.
    s.put_step_rows("j1", 0, c.recorded, "run", c.recorded_bytes);
    const Journal j(s.store());
    const std::string result(c.result_bytes, 'x');
    const std::string got = c.sleep ? outcome(j.sleep("new", c.recorded, 5000, kOwner, c.limits))
                                    : outcome(j.run("new", c.recorded, result, kOwner, c.limits));
    EXPECT_EQ(got, c.error.empty() ? "ok" : c.error);
    EXPECT_EQ(s.count_records(Records::Steps, "j1"), c.recorded + (c.error.empty() ? 1 : 0));
    // Only a sleep that was committed parks the job. A refused sleep and both outcomes of a run
    // leave it running.
    EXPECT_EQ(s.live_row("j1")->status, c.error.empty() && c.sleep ? JobStatus::Pending : JobStatus::Running);
  }
}

TEST_P(StepsConformance, StepsAnOversizedResultIsRefusedBeforeTheJobIsLookedAt) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  struct Case {
    StepLimits limits;
    size_t size;
    std::string error;
  };
  // Each size is one byte over the limit in force: the default of 262144, a configured 100, and
  // the ceiling of 1048576 where more was configured.
  const Case cases[] = {
      {StepLimits{}, 262145, "step 'big' exceeds the step bytes limit: 262145 > 262144"},
      {StepLimits{100, kHuge, kHuge}, 101, "step 'big' exceeds the step bytes limit: 101 > 100"},
      {StepLimits{kHuge, kHuge, kHuge}, 1048577, "step 'big' exceeds the step bytes limit: 1048577 > 1048576"},
  };
  for (const Case& c : cases) {
    // No job at all: the fence would refuse, but the size comes first.
    auto r = store().commit_run_step(run_write("big", 0, std::string(c.size, 'x')), kOwner, c.limits);
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::StepLimitExceeded);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The largest result the ceiling allows is recorded whole.
  claimed(h());
  // Exactly the ceiling, which is still allowed.
  const std::string largest(1048576, 'y');
  ASSERT_EQ(outcome(Journal(store()).run("big", 0, largest, kOwner, StepLimits{kHuge, kHuge, kHuge})), "ok");
  EXPECT_EQ(Journal(store()).load().at(0).result, std::optional<std::string>(largest));
}

TEST_P(StepsConformance, StepsCommitsFromAnAttemptThatLostItsClaimChangeNothing) {
  struct Case {
    const char* what;
    Job job;  // as stored; none for a job that is gone
    bool has_job;
    std::string claim_owner;  // empty: no claim row
    StepFence fence;
  };
  Job pending = pending_job("j1", "default", 1000);
  Job tenant = running_job("j1", 1000, 0);
  tenant.ns = "tenant";
  // Each row breaks one condition of the fence. The attempt must be equal, not merely no older: a
  // stored attempt 2 refuses a fence for 1, and a stored 0 refuses one for 3. A matching claim
  // does not help a job that is pending or gone. A namespace named by the fence must be the job's
  // own, and a job without one does not match it.
  const Case cases[] = {
      {"retried past this attempt", running_job("j1", 1000, 2), true, "w1",
       StepFence{"w1", 1, std::nullopt, std::nullopt}},
      {"another attempt number", running_job("j1", 1000, 0), true, "w1",
       StepFence{"w1", 3, std::nullopt, std::nullopt}},
      {"claimed by another worker", running_job("j1", 1000, 0), true, "w2", kOwner},
      {"another epoch", running_job("j1", 1000, 0), true, "w1", StepFence{"w1", 0, kEpoch + 1, std::nullopt}},
      {"not running", pending, true, "w1", kOwner},
      {"not running, without a claim to restore", pending, true, "", kOwner},
      {"gone", pending, false, "w1", kOwner},
      {"another namespace", tenant, true, "w1", StepFence{"w1", 0, std::nullopt, "elsewhere"}},
      {"a namespace for a job without one", running_job("j1", 1000, 0), true, "w1",
       StepFence{"w1", 0, std::nullopt, "tenant"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto harness = GetParam().make();
    StoreHarness& s = *harness;
    if (c.has_job) s.put_job(c.job);
    if (!c.claim_owner.empty()) s.put_claim({"j1", c.claim_owner, 1000, kEpoch, std::nullopt});
    const Journal j(s.store());
    auto r = j.run("k0", 0, "v", c.fence);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::claim_lost("j1"));
    // The sleep can use the same store as the run before it, because a refused run must have left
    // everything as it was.
    auto nap = j.sleep("nap", 0, 5000, c.fence);
    ASSERT_FALSE(nap);
    EXPECT_EQ(nap.error(), CoreError::claim_lost("j1"));
    EXPECT_EQ(s.count_records(Records::Steps, std::nullopt), 0);
    const std::optional<ClaimRecord> claim = s.claim_record("j1");
    // A refused commit neither removes a claim nor creates one. Where a pending job has no claim
    // row, none may appear, although a commit for a running job would restore it.
    ASSERT_EQ(claim.has_value(), !c.claim_owner.empty());
    if (claim) {
      EXPECT_EQ(claim->owner, c.claim_owner);
      EXPECT_EQ(claim->epoch, kEpoch);
    }
    const std::optional<Job> job = s.live_row("j1");
    EXPECT_EQ(job.has_value(), c.has_job);
    if (job) {
      EXPECT_EQ(job->status, c.job.status);
      // The refused sleep asked for 5000, so an unchanged time shows that it did not move the job.
      EXPECT_EQ(job->scheduled_at, c.job.scheduled_at);
    }
  }
}

TEST_P(StepsConformance, StepsTheClaimsOwnEpochAndNamespacePassTheFence) {
  Job tenant = running_job("j1", 1000, 0);
  tenant.ns = "tenant";
  h().put_job(tenant);
  h().put_claim({"j1", "w1", 1000, kEpoch, std::nullopt});
  const Journal j(store());
  // Epoch and namespace are both named here and both have to match. The next commit leaves them
  // open and passes for the same job, so an open namespace also fits a job that has one.
  EXPECT_EQ(outcome(j.run("k0", 0, "v", StepFence{"w1", 0, kEpoch, "tenant"})), "ok");
  EXPECT_EQ(outcome(j.run("k1", 1, "v", StepFence{"w1", 0, std::nullopt, std::nullopt})), "ok");
  EXPECT_EQ(keys(j.load(std::string("tenant"))), (Keys{"k0", "k1"}));  // rows carry the job's namespace
}

TEST_P(StepsConformance, StepsACommitWithoutAClaimRowRestoresItForItsOwner) {
  h().put_job(running_job("j1", 1000, 0));
  const Journal j(store());
  // With no claim row to compare, the running job and its attempt number are enough. The commit
  // writes the claim back from the fence, with its owner and epoch.
  ASSERT_EQ(outcome(j.run("k0", 0, "v", StepFence{"w1", 0, kEpoch, std::nullopt})), "ok");
  const std::optional<ClaimRecord> claim = h().claim_record("j1");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->owner, "w1");
  EXPECT_EQ(claim->epoch, kEpoch);
  // The fence of w2 names no epoch, so the restored row's owner is what refuses it. Had the first
  // commit not restored the claim, this one could have taken the job over.
  EXPECT_EQ(j.run("k1", 1, "v", StepFence{"w2", 0, std::nullopt, std::nullopt}).error(), CoreError::claim_lost("j1"));
  EXPECT_EQ(h().count_records(Records::Steps, "j1"), 1);
}

TEST_P(StepsConformance, StepsASleepParksTheJobUntilItsWakeTimeAndAReplayKeepsTheFirstDeadline) {
  claimed(h());
  const Journal j(store());
  ASSERT_TRUE(j.run("k0", 0, "v"));
  auto first = j.sleep("nap", 1, 5000);
  ASSERT_TRUE(first) << first.error().message();
  // Not a replay, and the deadline is the one asked for.
  EXPECT_EQ(*first, (SleepCommitResult{false, 5000}));
  const Job parked = *h().live_row("j1");
  EXPECT_TRUE(testing::pending_again(parked, 5000));
  EXPECT_FALSE(parked.completed_at);
  EXPECT_FALSE(parked.error);
  EXPECT_EQ(parked.retry_count, 0);  // a sleep is not a retry
  EXPECT_EQ(h().count_records(Records::Claims, "j1"), 0);
  const std::vector<RecordedStep> steps = j.load();
  ASSERT_EQ(keys(steps), (Keys{"k0", "nap"}));
  EXPECT_EQ(steps[1].kind, StepKind::Sleep);
  EXPECT_EQ(steps[1].wake_at, 5000);
  EXPECT_FALSE(steps[1].result);

  // The parked attempt itself can commit nothing more.
  EXPECT_EQ(j.run("k2", 2, "v").error(), CoreError::claim_lost("j1"));

  // Not due a millisecond early; due at the wake time.
  auto early = store().claim_due_jobs({"default"}, 4999, std::nullopt, 1, {}, std::string("w2"));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->claimed.empty());
  auto woken = store().claim_due_jobs({"default"}, 5000, std::nullopt, 1, {}, std::string("w2"));
  ASSERT_TRUE(woken && woken->claimed.size() == 1) << outcome(woken);
  // Still attempt 0, now under another owner and the epoch of its own claim.
  const StepFence next{"w2", 0, woken->epochs[0], std::nullopt};

  // The woken attempt runs the sleep again: the stored deadline holds.
  auto again = j.sleep("nap", 1, 99999, next);
  ASSERT_TRUE(again) << again.error().message();
  // The call asked for 99999 and is told 5000, the deadline first recorded. A replay that took the
  // new time would push the wake-up further away on every attempt.
  EXPECT_EQ(*again, (SleepCommitResult{true, 5000}));
  EXPECT_EQ(h().live_row("j1")->scheduled_at, 5000);
  // A replay parks the job again and drops the claim, even though 5000 was already due when the
  // job was claimed. It writes no second row, so two steps remain.
  EXPECT_EQ(h().live_row("j1")->status, JobStatus::Pending);
  EXPECT_EQ(h().count_records(Records::Claims, "j1"), 0);
  EXPECT_EQ(h().count_records(Records::Steps, "j1"), 2);

  // Once past the deadline the attempt goes on after the sleep.
  auto resumed = store().claim_due_jobs({"default"}, 6000, std::nullopt, 1, {}, std::string("w3"));
  ASSERT_TRUE(resumed && resumed->claimed.size() == 1) << outcome(resumed);
  // This attempt does not repeat the sleep but commits at position 2, right after it.
  EXPECT_EQ(outcome(j.run("k2", 2, "v", StepFence{"w3", 0, resumed->epochs[0], std::nullopt})), "ok");
  EXPECT_EQ(keys(j.load()), (Keys{"k0", "nap", "k2"}));
}

TEST_P(StepsConformance, StepsAJobPutBackAndClaimedAgainFencesOutTheCallBeforeByItsEpoch) {
  // The same owner claims the job again on the same attempt number: only the
  // claim's epoch tells the call that was put back from the one now running.
  for (const bool sleep : {false, true}) {
    SCOPED_TRACE(sleep ? "a sleep" : "a run");
    auto harness = GetParam().make();
    StoreHarness& s = *harness;
    s.put_job(pending_job("j1", "default", 1000));
    const Journal j(s.store());
    auto first = s.store().claim_due_jobs({"default"}, 1000, std::nullopt, 1, {}, std::string("w1"));
    ASSERT_TRUE(first && first->claimed.size() == 1) << outcome(first);
    // Owner and attempt are the same in this fence and in the later one, so the two differ by
    // epoch alone.
    const StepFence before{"w1", 0, first->epochs[0], std::nullopt};
    ASSERT_EQ(outcome(j.run("k0", 0, "A0", before)), "ok");

    auto put_back = s.store().requeue_job("j1", 1000);
    // The value is checked besides success, since requeue_job can succeed and still answer that
    // nothing was put back.
    ASSERT_TRUE(put_back && *put_back) << outcome(put_back);
    // Put back and not yet claimed: the call before has nothing to write to.
    EXPECT_EQ(outcome(j.run("k1", 1, "A1", before)), CoreError::claim_lost("j1").message());
    auto again = s.store().claim_due_jobs({"default"}, 1000, std::nullopt, 1, {}, std::string("w1"));
    ASSERT_TRUE(again && again->claimed.size() == 1) << outcome(again);
    // If the store reused the epoch, both fences would be equal and the refusal below could not be
    // told from a valid commit.
    ASSERT_NE(again->epochs[0], first->epochs[0]);
    const StepFence now{"w1", 0, again->epochs[0], std::nullopt};

    const std::string refused =
        sleep ? outcome(j.sleep("nap", 1, 5000, before)) : outcome(j.run("k1", 1, "A1", before));
    EXPECT_EQ(refused, CoreError::claim_lost("j1").message());
    EXPECT_EQ(keys(j.load()), (Keys{"k0"}));
    const std::optional<Job> job = s.live_row("j1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Running);
    EXPECT_EQ(job->retry_count, 0);
    const std::optional<ClaimRecord> claim = s.claim_record("j1");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->owner, "w1");
    EXPECT_EQ(claim->epoch, again->epochs[0]);

    // The call now running replays the first step and records its own.
    ASSERT_EQ(outcome(j.run("k0", 0, "A0", now)), "ok");
    // Writes other bytes than the refused call tried at this position. Had "A1" slipped in, this
    // commit would diverge instead of recording "B1".
    ASSERT_EQ(outcome(j.run("k1", 1, "B1", now)), "ok");
    const std::vector<RecordedStep> steps = j.load();
    ASSERT_EQ(keys(steps), (Keys{"k0", "k1"}));
    EXPECT_EQ(steps[1].result, "B1");
  }
}

TEST_P(StepsConformance, StepsLoadingWithANamespaceSeesOnlyItsRows) {
  Job job = running_job("j1", 1000, 0);
  job.ns = "tenant";
  h().put_job(job);
  const Journal j(store());
  ASSERT_EQ(outcome(j.run("k0", 0, "v", StepFence{"w1", 0, std::nullopt, "tenant"})), "ok");
  h().put_step_rows("j1", 1, 1, "Sleep", 0);  // a row without namespace, and a kind that is not exactly "sleep"
  // With a namespace per row, the planted row k1 is hidden from "tenant". With one namespace per
  // journal it belongs to the job's and is returned too.
  const bool per_row = steps_differences_of(GetParam().name).rows_carry_their_own_namespace;
  EXPECT_EQ(keys(j.load(std::string("tenant"))), (per_row ? Keys{"k0"} : Keys{"k0", "k1"}));
  EXPECT_TRUE(j.load(std::string("other")).empty());
  // Loading without a namespace filters nothing, so the row without one appears beside the
  // tenant's.
  const std::vector<RecordedStep> all = j.load();
  ASSERT_EQ(keys(all), (Keys{"k0", "k1"}));
  EXPECT_EQ(all[1].kind, StepKind::Run);
}

TEST_P(StepsConformance, StepsTheJournalLeavesWithTheJobAndStaysForItsNextAttempt) {
  // Each end answers what went wrong, or "" when it ended the attempt.
  struct Case {
    const char* what;
    // Gets the store as an argument, because each case runs on a harness made later in the loop.
    std::function<std::string(const Storage&)> end;
    int64_t steps_left;
  };
  const auto said = [](const auto& r) { return r ? std::string() : r.error().message(); };
  const Case cases[] = {
      {"completed", [&](const Storage& s) { return said(s.complete_job("j1", std::nullopt, std::nullopt)); }, 0},
      {"dead-lettered",
       [&](const Storage& s) {
         return said(s.move_to_dead_letter(running_job("j1", 1000, 0), "boom", std::nullopt, false));
       },
       0},
      {"cancelled", [&](const Storage& s) { return said(s.mark_job_cancelled("j1", std::nullopt)); }, 0},
      {"retried", [&](const Storage& s) { return said(s.schedule_retry("j1", 9000, std::nullopt)); }, 2},
      {"put back",
       [&](const Storage& s) {
         auto r = s.requeue_job("j1", 9000);
         // An answer of false is a success without effect, which said() alone would report as "".
         return r && !*r ? std::string("not put back") : said(r);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto harness = GetParam().make();
    StoreHarness& s = *harness;
    claimed(s);
    // A second job with the same key at the same position, so a store that removed steps by key or
    // position rather than by job would be caught.
    claimed(s, "j2");
    const Journal j(s.store());
    ASSERT_TRUE(j.run("k0", 0, "v"));
    ASSERT_TRUE(j.run("k1", 1, "v"));
    ASSERT_TRUE(s.store().commit_run_step(run_write("k0", 0, "w", "j2"), kOwner, StepLimits{}));
    ASSERT_EQ(c.end(s.store()), "");
    // The final ends leave no rows. After a retry or a put-back both k0 and k1 stay, so the next
    // attempt can replay them.
    EXPECT_EQ(s.count_records(Records::Steps, "j1"), c.steps_left);
    EXPECT_EQ(s.count_records(Records::Steps, "j2"), 1);  // another job's journal stays
  }
}

}  // namespace
}  // namespace tarvon::conformance
