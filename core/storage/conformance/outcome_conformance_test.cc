// Job outcomes: completion (single, batched with metrics), retry, requeue,
// the cancel flag, progress, the end by cancellation request and the error
// history: the same on every store.
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing::running_job;

// Passing this empty optional leaves a call unscoped, so it reaches a job whatever its namespace:
// is_cancel_requested finds job "r" of namespace "n" with it. A namespace that is set but differs
// makes the same job invisible.
const std::optional<std::string> kOutcomeNoNs;

// A running job with a step and a claim row, as a worker leaves it.
void put_in_flight(StoreHarness& h, const Job& job) {
  // The claim row belongs to "w1" with epoch 42, so fences in the tests below must carry both to
  // hold it. The attempt in a fence is matched against the job's retry_count instead, which is why
  // tests choose that count when they build the job.
  h.put_job(job);
  h.put_claim({job.id, "w1", 1, 42, std::nullopt});
  h.put_step(job.id, "k");
}

// Checks the live side only. A job that simply disappeared would pass here, so callers look up the
// archive row as well.
void expect_gone_from_live_records(const StoreHarness& h, const std::string& id) {
  EXPECT_FALSE(h.live_row(id));
  EXPECT_EQ(h.count_records(Records::Claims, id), 0);
  EXPECT_EQ(h.count_records(Records::Steps, id), 0);
}

TEST_P(OutcomeConformance, CompleteArchivesWithResultOnceOnly) {
  Job job = running_job("a", 500);
  job.metadata = R"({"m":1})";
  put_in_flight(h(), job);
  // The call takes no time argument and the store stamps completed_at itself, so the test can only
  // bound it from below. The bound is inclusive because both readings may fall in the same
  // millisecond.
  const int64_t before = now_unix_ms();
  // The explicit length 7 keeps the bytes after the embedded NUL. Built from the bare literal, the
  // value would end after "res" and a store that cuts at NUL would go unnoticed.
  ASSERT_TRUE(store().complete_job("a", Bytes("res\0ult", 7), kOutcomeNoNs));
  expect_gone_from_live_records(h(), "a");
  const auto done = h().archived_row("a");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, Bytes("res\0ult", 7));
  EXPECT_GE(*done->completed_at, before);
  EXPECT_EQ(done->started_at, 500);
  EXPECT_EQ(done->metadata, job.metadata);
  EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 0);  // the single completion writes no metric

  // The job now exists only in the archive, and completion looks at live jobs, so a repeat gets
  // the same error as an unknown id and cannot replace the stored result.
  auto again = store().complete_job("a", std::nullopt, kOutcomeNoNs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "job not found: a");
}

// A job in the wrong state or in another namespace is reported exactly like a missing one. The
// last call shows that the refusal under "yours" left "r" running and still open to completion by
// its own namespace.
TEST_P(OutcomeConformance, CompleteRefusesPendingAndOtherNamespace) {
  h().put_job(pending_job("p"));
  Job r = running_job("r");
  r.ns = "mine";
  h().put_job(r);
  EXPECT_EQ(store().complete_job("p", std::nullopt, kOutcomeNoNs).error().kind(), CoreError::Kind::JobNotFound);
  EXPECT_EQ(store().complete_job("r", std::nullopt, std::string("yours")).error().kind(),
            CoreError::Kind::JobNotFound);
  EXPECT_TRUE(store().complete_job("r", std::nullopt, std::string("mine")));
}

TEST_P(OutcomeConformance, BatchCompletionWritesOneMetricPerJob) {
  for (const char* id : {"a", "b"}) {
    Job j = running_job(id);
    j.ns = "t";
    put_in_flight(h(), j);
  }
  // Each entry gives id, task name, result and wall time. The two jobs differ in every one of
  // these, so a store that mixed up entries within the batch would be caught by the checks on "a"
  // and "b".
  ASSERT_TRUE(store().complete_jobs({{"a", "task.a", Bytes("1"), 111}, {"b", "task.b", std::nullopt, 222}},
                                    std::string("t")));
  for (const char* id : {"a", "b"}) {
    expect_gone_from_live_records(h(), id);
    EXPECT_EQ(h().archived_row(id)->status, JobStatus::Complete);
  }
  EXPECT_EQ(h().archived_row("a")->result, Bytes("1"));
  EXPECT_FALSE(h().archived_row("b")->result);
  auto metrics = store().get_metrics(std::string("task.a"), 0, std::string("t"));
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 1u);
  const MetricEntry& m = metrics->front();
  EXPECT_EQ(m.job_id, "a");
  EXPECT_EQ(m.wall_time_ns, 111);
  EXPECT_EQ(m.memory_bytes, 0);
  EXPECT_TRUE(m.succeeded);
  EXPECT_EQ(m.ns, "t");
  // The store makes up the metric id, so only its length can be compared.
  EXPECT_EQ(m.id.size(), 36u);
  EXPECT_EQ(h().count_records(Records::Metrics, "b"), 1);
}

// A batch larger than a store sends in one command per index (past a
// thousand members) completes whole: every job archived, its live records
// and claim gone, one metric each.
TEST_P(OutcomeConformance, ALargeBatchCompletionArchivesEveryJob) {
  // 1100 jobs put 100 beyond the first thousand, so a store that works in chunks of a thousand has
  // to send a second, partly filled one.
  constexpr int kJobs = 1100;
  std::vector<JobCompletion> batch;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "big-" + std::to_string(i);
    put_in_flight(h(), running_job(id));
    batch.push_back({id, "task.big", std::nullopt, i + 1});
  }
  ASSERT_TRUE(store().complete_jobs(batch, kOutcomeNoNs));
  // The totals cover the whole batch cheaply. A chunk that was dropped would give 1000 or 100 here
  // instead of 1100.
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), kJobs);
  EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), kJobs);
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 0);
  // Samples both sides of the thousand boundary: indexes 0 and 999 are the ends of the first
  // thousand, 1000 and 1099 the ends of the rest.
  for (const int i : {0, 999, 1000, kJobs - 1}) {
    const std::string id = "big-" + std::to_string(i);
    SCOPED_TRACE(id);
    expect_gone_from_live_records(h(), id);
    ASSERT_TRUE(h().archived_row(id));
    EXPECT_EQ(h().archived_row(id)->status, JobStatus::Complete);
  }
}

// One job that cannot be completed fails the whole batch, and the error names that job. The bad
// entry sits in the middle, so a store that writes as it goes would already have archived "a" when
// it reaches "retried".
TEST_P(OutcomeConformance, BatchCompletionIsAllOrNothing) {
  put_in_flight(h(), running_job("a"));
  h().put_job(pending_job("retried"));  // retried meanwhile: pending
  put_in_flight(h(), running_job("c"));
  auto r = store().complete_jobs({{"a", "t", {}, 1}, {"retried", "t", {}, 1}, {"c", "t", {}, 1}}, kOutcomeNoNs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job not found: retried");
  EXPECT_EQ(h().live_row("a")->status, JobStatus::Running);
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 0);
  EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 0);
  // An empty batch is a success with nothing to do, so callers need not check for it first.
  EXPECT_TRUE(store().complete_jobs({}, kOutcomeNoNs));
}

// A batch completion is one step: failing at its end, it leaves every job
// running and writes nothing, and the same batch goes through afterwards.
TEST_P(OutcomeConformance, BatchCompletionFailingAtItsEndWritesNothing) {
  put_in_flight(h(), running_job("a"));
  put_in_flight(h(), running_job("b"));
  const std::vector<JobCompletion> both{{"a", "t", {}, 1}, {"b", "t", {}, 1}};
  // Both rounds use the same two jobs without setting them up again. The second round therefore
  // also depends on the first failure having left them running with their claims in place.
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    // The fault has to be armed before the call it should hit, and once per round, because each
    // round expects it to have been used up.
    h().fail_write_step(1, fault);
    auto r = store().complete_jobs(both, kOutcomeNoNs);
    ASSERT_FALSE(r);
    // The failure must be recognisable as one of the store rather than of a job. A JobNotFound
    // here would tell the caller that its jobs are gone while they are in fact still running.
    EXPECT_TRUE(is_store_failure(r.error())) << r.error().message();
    // Shows that the armed fault was really reached, so the error above is not owed to some other
    // cause.
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(h().live_row("a")->status, JobStatus::Running);
    EXPECT_EQ(h().live_row("b")->status, JobStatus::Running);
    EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 2);
    EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 0);
    EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 0);
  }
  ASSERT_TRUE(store().complete_jobs(both, kOutcomeNoNs));
  expect_gone_from_live_records(h(), "a");
  expect_gone_from_live_records(h(), "b");
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 2);
}

// A fenced batch settles each result on its own fence: the results whose
// claim moved on write nothing and leave their jobs as they were, the rest
// complete, in one batch.
TEST_P(OutcomeConformance, FencedBatchMixesLostClaimsAndCompletions) {
  const std::optional<std::string> ns("t");
  // The attempt becomes the job's retry_count, which is the number a fence is compared with.
  auto in_ns = [&](const char* id, int32_t attempt) {
    Job j = running_job(id, 500, attempt);
    j.ns = ns;
    return j;
  };
  // These four start out identical, each with a claim by "w1" at epoch 42 and a retry count of 1.
  // Only the fence sent for them differs, so each lost verdict below comes from the one fence
  // field the job is named after.
  for (const char* id : {"ok", "owner", "epoch", "attempt"}) put_in_flight(h(), in_ns(id, 1));
  h().put_job(in_ns("unclaimed", 0));
  h().put_job(in_ns("plain", 0));
  Job pending = pending_job("pending");
  pending.ns = ns;
  h().put_job(pending);
  Job elsewhere = running_job("elsewhere", 500, 0);
  elsewhere.ns = "u";
  h().put_job(elsewhere);

  const ResultFence held{"w1", 1, 42};
  // The 7 is the wall time, read back from the metric of "ok" at the end. Leaving out the result
  // completes the job with none, which must be archived as absent and not as empty bytes.
  auto fenced = [](const char* id, std::optional<ResultFence> fence, std::optional<Bytes> result = std::nullopt) {
    return FencedCompletion{id, std::string("task.") + id, std::move(result), 7, std::move(fence)};
  };
  struct Case {
    FencedCompletion result;
    CompletionVerdict verdict;
  };
  // Order matters, as verdicts come back by position and the last entry needs the first to have
  // completed "ok". A missing or foreign job reads NotFound without a fence but ClaimLost with
  // one, while the repeated "ok" reads NotFound despite its fence. "unclaimed" has no claim row at
  // all, and its fence {w9, 0, 5} still completes it.
  const std::vector<Case> cases = {
      {fenced("ok", held, Bytes("r-ok\0", 5)), CompletionVerdict::Completed},
      {fenced("owner", ResultFence{"w2", 1, 42}), CompletionVerdict::ClaimLost},
      {fenced("epoch", ResultFence{"w1", 1, 43}), CompletionVerdict::ClaimLost},
      {fenced("attempt", ResultFence{"w1", 0, 42}), CompletionVerdict::ClaimLost},
      {fenced("unclaimed", ResultFence{"w9", 0, 5}, Bytes("r-un")), CompletionVerdict::Completed},
      {fenced("plain", std::nullopt), CompletionVerdict::Completed},
      {fenced("pending", std::nullopt), CompletionVerdict::NotFound},
      {fenced("missing", std::nullopt), CompletionVerdict::NotFound},
      {fenced("missing", held), CompletionVerdict::ClaimLost},
      {fenced("elsewhere", std::nullopt), CompletionVerdict::NotFound},
      {fenced("elsewhere", ResultFence{"w1", 0, std::nullopt}), CompletionVerdict::ClaimLost},
      {fenced("ok", held, Bytes("again")), CompletionVerdict::NotFound},  // completed a moment ago
  };
  std::vector<FencedCompletion> batch;
  for (const Case& c : cases) batch.push_back(c.result);
  const int64_t before = now_unix_ms();
  auto verdicts = store().complete_jobs_fenced(batch, ns);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  // The sizes must agree before the loop indexes both vectors. Every request gets a verdict,
  // including duplicates and ids that do not exist.
  ASSERT_EQ(verdicts->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*verdicts)[i], cases[i].verdict) << i << ": " << cases[i].result.job_id;
  }

  for (const char* id : {"ok", "unclaimed", "plain"}) {
    SCOPED_TRACE(id);
    expect_gone_from_live_records(h(), id);
    const auto done = h().archived_row(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Complete);
    EXPECT_GE(*done->completed_at, before);
    EXPECT_EQ(h().count_records(Records::Metrics, id), 1);
  }
  // The last entry of the batch offered "again" for this job, so finding the first result here
  // shows that the duplicate did not overwrite it.
  EXPECT_EQ(h().archived_row("ok")->result, Bytes("r-ok\0", 5));
  EXPECT_EQ(h().archived_row("unclaimed")->result, Bytes("r-un"));
  EXPECT_FALSE(h().archived_row("plain")->result);
  // Losing the fence must not clean up either. The claim and the step rows belong to whoever holds
  // the job now, and removing them would disturb an attempt that is still running.
  for (const char* id : {"owner", "epoch", "attempt"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h().live_row(id)->status, JobStatus::Running);
    EXPECT_EQ(h().count_records(Records::Claims, id), 1);
    EXPECT_EQ(h().count_records(Records::Steps, id), 1);
    EXPECT_FALSE(h().archived_row(id));
    EXPECT_EQ(h().count_records(Records::Metrics, id), 0);
  }
  EXPECT_EQ(h().live_row("pending")->status, JobStatus::Pending);
  EXPECT_EQ(h().live_row("elsewhere")->status, JobStatus::Running);
  // Totals catch rows the checks by id would miss. A second metric for the repeated "ok", or one
  // for "missing", would make this 4.
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 3);
  EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 3);
  auto metrics = store().get_metrics(std::string("task.ok"), 0, ns);
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 1u);
  EXPECT_EQ(metrics->front().wall_time_ns, 7);
  EXPECT_EQ(metrics->front().ns, ns);
  EXPECT_TRUE(store().complete_jobs_fenced({}, ns));
}

// A long result (past what a Redis script should carry) is kept byte for
// byte beside a short or a long payload, and a completion that lost its
// claim writes nothing of it, in one batch with one that holds it.
TEST_P(OutcomeConformance, ALongResultIsCompletedByteForByteAndALostOneWritesNothing) {
  Bytes result(300 * 1024, '\0');
  // Since 11 is odd, the pattern runs through all 256 byte values before it repeats: index 0 gives
  // 0, index 1 gives 11, index 24 gives 264 % 256 = 8. NUL bytes and bytes that are not valid text
  // are thus all covered.
  for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char>(i * 11 % 256);
  for (const size_t payload_size : {size_t{16}, size_t{300 * 1024}}) {
    SCOPED_TRACE(payload_size);
    const Bytes payload(payload_size, 'p');
    const std::string kept = "kept-" + std::to_string(payload_size);
    const std::string lost = "lost-" + std::to_string(payload_size);
    for (const std::string& id : {kept, lost}) {
      // The job was due at 1000, long before the present, so the claim below picks it up at once.
      Job j = pending_job(id, "q", 1000);
      j.payload = payload;
      h().put_job(j);
    }
    const int64_t now = now_unix_ms();
    auto claimed = store().claim_due_jobs({"q"}, now, kOutcomeNoNs, 2, {}, std::string("w1"));
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->claimed.size(), 2u);
    // The claim may return the two jobs in either order, so the epochs are looked up by position.
    // If "lost" comes first, k is 1 and 1 - k is 0, and each fence still gets the epoch of its own
    // job.
    const size_t k = claimed->claimed[0].id == kept ? 0 : 1;
    // The second fence carries the right attempt and the right epoch but another owner, so the
    // owner alone decides that it lost.
    auto verdicts = store().complete_jobs_fenced(
        {{kept, "task", result, 7, ResultFence{"w1", 0, claimed->epochs[k]}},
         {lost, "task", result, 7, ResultFence{"w2", 0, claimed->epochs[1 - k]}}},
        kOutcomeNoNs);
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    EXPECT_EQ(*verdicts, (std::vector<CompletionVerdict>{CompletionVerdict::Completed, CompletionVerdict::ClaimLost}));
    const auto done = h().archived_row(kept);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, JobStatus::Complete);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a mismatch, here
    // some 300 KiB each.
    EXPECT_TRUE(done->result == result);
    EXPECT_TRUE(done->payload == payload);
    EXPECT_FALSE(h().live_row(kept));
    EXPECT_FALSE(h().archived_row(lost));
    const auto running = h().live_row(lost);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->status, JobStatus::Running);
    EXPECT_FALSE(running->result);
    EXPECT_TRUE(running->payload == payload);
    // The rejected result must leave the job completable. This unfenced call proves it and also
    // clears the job away before the next payload size.
    ASSERT_TRUE(store().complete_job(lost, std::nullopt, kOutcomeNoNs));
  }
}

// A job whose payload is long (past what a Redis script reads whole) goes
// the road of a short one, its payload kept byte for byte: its claim, a
// fenced completion that lost its claim and one that holds it, a retry and
// the claim of the retried attempt, and its completion.
TEST_P(OutcomeConformance, ALongPayloadIsClaimedRetriedPutBackAndCompletedByteForByte) {
  Bytes payload(300 * 1024, '\0');
  // As 7 is odd, each run of 256 bytes holds every byte value once; index 37, for example, gives
  // 259 % 256 = 3. Any re-encoding or cut at a NUL would change the payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 256);
  for (const char* id : {"long-a", "long-b"}) {
    Job j = pending_job(id, "q", 1000);
    j.payload = payload;
    h().put_job(j);
  }
  const int64_t now = now_unix_ms();
  auto claimed = store().claim_due_jobs({"q"}, now, kOutcomeNoNs, 2, {}, std::string("w1"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 2u);
  ASSERT_EQ(claimed->epochs.size(), 2u);
  // The jobs handed to the worker must already show the state after the claim, with started_at
  // equal to the time passed in and not a clock reading of the store. The stored row is compared
  // too, since a store may build the two separately.
  for (const Job& job : claimed->claimed) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(job.status, JobStatus::Running);
    EXPECT_EQ(job.started_at, now);
    EXPECT_TRUE(job.payload == payload);
    const auto live = h().live_row(job.id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, JobStatus::Running);
    EXPECT_TRUE(live->payload == payload);
  }
  // Position of "long-a" in the claim's answer; 1 - a is then the position of "long-b". The order
  // of the claim is not relied on.
  const size_t a = claimed->claimed[0].id == "long-a" ? 0 : 1;
  const Bytes result("r\0long", 6);
  auto verdicts = store().complete_jobs_fenced(
      {{"long-a", "task", result, 7, ResultFence{"w1", 0, claimed->epochs[a]}},
       {"long-b", "task", result, 7, ResultFence{"w2", 0, claimed->epochs[1 - a]}}},
      kOutcomeNoNs);
  ASSERT_TRUE(verdicts) << verdicts.error().message();
  EXPECT_EQ(*verdicts, (std::vector<CompletionVerdict>{CompletionVerdict::Completed, CompletionVerdict::ClaimLost}));
  const auto done = h().archived_row("long-a");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, result);
  EXPECT_EQ(done->started_at, now);
  EXPECT_TRUE(done->payload == payload);
  EXPECT_FALSE(h().live_row("long-a"));

  // The lost completion above left "long-b" running, which is the state this retry starts from. It
  // is rescheduled for now, so the claim at now + 5 finds it due, and its retry count goes from 0
  // to 1.
  ASSERT_TRUE(store().schedule_retry("long-b", now, kOutcomeNoNs));
  auto again = store().claim_due_jobs({"q"}, now + 5, kOutcomeNoNs, 1, {}, std::string("w1"));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->claimed.size(), 1u);
  EXPECT_EQ(again->claimed[0].retry_count, 1);
  EXPECT_EQ(again->claimed[0].started_at, now + 5);
  EXPECT_TRUE(again->claimed[0].payload == payload);
  // Handed back by the claim that holds it (a stop's put-back), then claimed again.
  auto back = store().put_back_claimed("long-b", ResultFence{"w1", 1, again->epochs[0]}, now + 6, kOutcomeNoNs);
  ASSERT_TRUE(back) << back.error().message();
  const auto pending = h().live_row("long-b");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, JobStatus::Pending);
  EXPECT_TRUE(pending->payload == payload);
  // Claimed at now + 7, later than the now + 6 given to the put-back. The retry count is still 1
  // afterwards, because handing a job back does not use up an attempt, unlike a retry.
  auto third = store().claim_due_jobs({"q"}, now + 7, kOutcomeNoNs, 1, {}, std::string("w1"));
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_EQ(third->claimed.size(), 1u);
  EXPECT_EQ(third->claimed[0].retry_count, 1);
  EXPECT_TRUE(third->claimed[0].payload == payload);
  ASSERT_TRUE(store().complete_job("long-b", std::nullopt, kOutcomeNoNs));
  const auto retried = h().archived_row("long-b");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, JobStatus::Complete);
  EXPECT_EQ(retried->retry_count, 1);
  EXPECT_TRUE(retried->payload == payload);
}

// The archive row of a completed job says what its live row said, every
// column, whichever way the job completed.
TEST_P(OutcomeConformance, CompletionArchivesEveryColumnOfTheLiveRow) {
  // Every number and every text set here differs from the others, so two columns swapped on the
  // way to the archive show up as a mismatch. The cancel flag is set as well, and does not keep a
  // running job from completing.
  Job job = running_job("full", 1234, 2);
  job.queue = "q-full";
  job.task_name = "task.full";
  job.payload = Bytes("pay\0load", 8);
  job.priority = 7;
  job.created_at = 1111;
  job.scheduled_at = 2222;
  job.max_retries = 9;
  job.error = "earlier failure";
  job.timeout_ms = 4444;
  job.unique_key = "uk-full";
  job.progress = 55;
  job.metadata = R"({"m":"v"})";
  job.notes = "some notes";
  job.cancel_requested = true;
  job.expires_at = 9999999999999;
  job.result_ttl_ms = 3333;
  job.ns = "t";
  job.enqueued_by = "tok-1";
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    Job live = job;
    // Each round needs its own id, since the archive row of the round before is still there.
    live.id = "full" + std::to_string(way);
    put_in_flight(h(), live);
    const std::optional<std::string> ns("t");
    if (way == 0) {
      ASSERT_TRUE(store().complete_job(live.id, Bytes("res"), ns));
    } else if (way == 1) {
      ASSERT_TRUE(store().complete_jobs({{live.id, "task.full", Bytes("res"), 1}}, ns));
    } else {
      // The attempt in this fence is 2, the job's retry count, although put_in_flight writes the
      // same claim row for every job. That makes it the matching fence, and any other attempt
      // would lose the claim.
      auto v = store().complete_jobs_fenced({{live.id, "task.full", Bytes("res"), 1, ResultFence{"w1", 2, 42}}}, ns);
      ASSERT_TRUE(v) << v.error().message();
      ASSERT_EQ(*v, std::vector<CompletionVerdict>{CompletionVerdict::Completed});
    }
    const auto done = h().archived_row(live.id);
    ASSERT_TRUE(done);
    // The expectation is the live row with just the status, completion time and result changed.
    // completed_at is copied from the archived row because the store picks it, so that column is
    // not really tested here.
    Job expected = live;
    expected.status = JobStatus::Complete;
    expected.completed_at = done->completed_at;
    expected.result = Bytes("res");
    // Comparing column by column names each one that differs, and a single run reports them all. A
    // column added to Job is not checked until it gets a line in this list.
    for (auto [name, same] : std::vector<std::pair<const char*, bool>>{
             {"queue", done->queue == expected.queue},
             {"task_name", done->task_name == expected.task_name},
             {"payload", done->payload == expected.payload},
             {"status", done->status == expected.status},
             {"priority", done->priority == expected.priority},
             {"created_at", done->created_at == expected.created_at},
             {"scheduled_at", done->scheduled_at == expected.scheduled_at},
             {"started_at", done->started_at == expected.started_at},
             {"retry_count", done->retry_count == expected.retry_count},
             {"max_retries", done->max_retries == expected.max_retries},
             {"result", done->result == expected.result},
             {"error", done->error == expected.error},
             {"timeout_ms", done->timeout_ms == expected.timeout_ms},
             {"unique_key", done->unique_key == expected.unique_key},
             {"progress", done->progress == expected.progress},
             {"metadata", done->metadata == expected.metadata},
             {"notes", done->notes == expected.notes},
             {"cancel_requested", done->cancel_requested == expected.cancel_requested},
             {"expires_at", done->expires_at == expected.expires_at},
             {"result_ttl_ms", done->result_ttl_ms == expected.result_ttl_ms},
             {"namespace", done->ns == expected.ns},
             {"enqueued_by", done->enqueued_by == expected.enqueued_by},
         }) {
      EXPECT_TRUE(same) << name;
    }
  }
}

// A retry puts the job back to pending at the given time, raises the count (2 becomes 3), clears
// the old error and drops the claim, so that another worker can take it.
TEST_P(OutcomeConformance, RetryReschedulesAndCountsTheAttempt) {
  Job job = running_job("a", 500, 2);
  job.error = "old";
  put_in_flight(h(), job);
  ASSERT_TRUE(store().schedule_retry("a", 123456, kOutcomeNoNs));
  const Job r = *h().live_row("a");
  EXPECT_TRUE(testing::pending_again(r, 123456));
  EXPECT_EQ(r.retry_count, 3);
  EXPECT_FALSE(r.completed_at);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 0);
  EXPECT_EQ(store().schedule_retry("zzz", 1, kOutcomeNoNs).error().message(), "job not found: zzz");
  EXPECT_EQ(store().schedule_retry("a", 1, std::string("ns")).error().kind(), CoreError::Kind::JobNotFound);
  // Still 3, not 4: the call refused for its namespace must not have counted an attempt.
  EXPECT_EQ(h().live_row("a")->retry_count, 3);
}

// Requeueing differs from a retry in two ways: the retry count stays as it was, and a job that is
// missing or not running gives a plain false instead of an error. It also clears the cancel flag,
// so an old request does not stop the next run.
TEST_P(OutcomeConformance, RequeueOnlyARunningJob) {
  Job job = running_job("a", 500, 1);
  job.cancel_requested = true;
  job.error = "x";
  put_in_flight(h(), job);
  h().put_job(pending_job("p", "default", 77));
  EXPECT_FALSE(*store().requeue_job("p", 9999));
  // The refusal must also leave the schedule alone; 9999 here would mean the time was written
  // before the status was checked.
  EXPECT_EQ(h().live_row("p")->scheduled_at, 77);
  EXPECT_FALSE(*store().requeue_job("missing", 9999));
  EXPECT_TRUE(*store().requeue_job("a", 9999));
  const Job r = *h().live_row("a");
  EXPECT_TRUE(testing::pending_again(r, 9999));
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.cancel_requested);
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(h().count_records(Records::Claims, "a"), 0);
}

TEST_P(OutcomeConformance, CancelRequestFlagsOnlyRunningJobs) {
  h().put_job(pending_job("p"));
  Job r = running_job("r");
  r.ns = "n";
  h().put_job(r);
  auto pending_flag = store().request_cancel("p", kOutcomeNoNs);
  EXPECT_FALSE(*pending_flag);
  EXPECT_FALSE(*store().request_cancel("r", std::string("other")));
  // Read without a namespace, so it sees the job itself and shows that the refused request from
  // "other" set nothing.
  EXPECT_FALSE(*store().is_cancel_requested("r", kOutcomeNoNs));
  EXPECT_TRUE(*store().request_cancel("r", std::string("n")));
  EXPECT_TRUE(*store().is_cancel_requested("r", kOutcomeNoNs));
  EXPECT_TRUE(*store().is_cancel_requested("r", std::string("n")));
  // A flag outside the caller's namespace reads as false, the same as for a missing job. Neither
  // is an error, so false does not prove that the job exists.
  EXPECT_FALSE(*store().is_cancel_requested("r", std::string("other")));
  EXPECT_FALSE(*store().is_cancel_requested("missing", kOutcomeNoNs));
}

// Both ends of the range, 0 and 100, are valid, and a pending job may report progress as well as a
// running one. A value out of range is refused without touching the stored one, and an archived
// job counts as not found.
TEST_P(OutcomeConformance, ProgressBoundsAndMissingJobs) {
  h().put_job(pending_job("p"));
  auto started = store().update_progress("p", 0, kOutcomeNoNs);
  EXPECT_TRUE(started);
  EXPECT_TRUE(store().update_progress("p", 100, kOutcomeNoNs));
  EXPECT_EQ(h().live_row("p")->progress, 100);
  auto over = store().update_progress("p", 101, kOutcomeNoNs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "progress must be between 0 and 100");
  EXPECT_EQ(h().live_row("p")->progress, 100);
  put_in_flight(h(), running_job("done"));
  ASSERT_TRUE(store().complete_job("done", std::nullopt, kOutcomeNoNs));
  EXPECT_EQ(store().update_progress("done", 5, kOutcomeNoNs).error().message(), "job not found: done");
  EXPECT_EQ(store().update_progress("p", 5, std::string("ns")).error().kind(), CoreError::Kind::JobNotFound);
}

TEST_P(OutcomeConformance, MarkCancelledArchivesAnyLiveJob) {
  // Cancelling an unknown job succeeds and writes nothing, whereas completing one is an error.
  // Success therefore does not mean that a job was cancelled.
  auto missing = store().mark_job_cancelled("missing", kOutcomeNoNs);
  EXPECT_TRUE(missing);
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 0);
  h().put_job(pending_job("p"));
  put_in_flight(h(), running_job("r"));
  // The same silent success covers a job outside the namespace, so only the live row can show that
  // nothing happened to it.
  EXPECT_TRUE(store().mark_job_cancelled("r", std::string("ns")));  // not in that namespace
  EXPECT_TRUE(h().live_row("r"));
  for (const char* id : {"p", "r"}) {
    ASSERT_TRUE(store().mark_job_cancelled(id, kOutcomeNoNs));
    expect_gone_from_live_records(h(), id);
    const Job a = *h().archived_row(id);
    EXPECT_EQ(a.status, JobStatus::Cancelled);
    EXPECT_EQ(a.error, "cancelled by request");
  }
}

TEST_P(OutcomeConformance, RecordJobErrorKeepsHistoryWithinTheNamespace) {
  Job job = running_job("a");
  job.ns = "n";
  h().put_job(job);
  ASSERT_TRUE(store().record_job_error("a", 2, "boom", kOutcomeNoNs));
  ASSERT_TRUE(store().record_job_error("a", 3, "bang", std::string("n")));
  // Reports success although the job is not in "other", and the entry is dropped. The count of 2
  // below is what proves it.
  ASSERT_TRUE(store().record_job_error("a", 4, "elsewhere", std::string("other")));
  auto errors = store().get_job_errors("a", kOutcomeNoNs);
  ASSERT_TRUE(errors) << errors.error().message();
  ASSERT_EQ(errors->size(), 2u);
  EXPECT_EQ((*errors)[0].attempt, 2);
  EXPECT_EQ((*errors)[0].error, "boom");
  EXPECT_EQ((*errors)[1].attempt, 3);
  EXPECT_EQ((*errors)[1].error, "bang");
}

// The error of the only dead-letter entry of a job.
std::optional<std::string> only_dead_letter_error(const StoreHarness& h, const std::string& id) {
  // EXPECT is needed here because gtest's ASSERT macros return without a value and work only in
  // void functions. The test goes on after a failure, hence the check for an empty list before
  // front() is read.
  auto rows = h.dead_letter_rows(id);
  EXPECT_EQ(rows.size(), 1u) << id;
  return rows.empty() ? std::nullopt : rows.front().entry.error;
}

// A failed attempt as a worker reports it: error "boom", task "task.<id>".
FailedAttempt failed_attempt(const std::string& id, std::optional<ResultFence> fence, std::optional<int64_t> retry_at,
                             int32_t attempt = 1) {
  // retry_at picks the route: a time sends the job back to pending for then, none sends it to the
  // dead-letter queue. The 9 is the wall time that later appears in the metric.
  return FailedAttempt{id, "task." + id, attempt, "boom", 9, std::move(fence), retry_at, std::nullopt};
}

// Each failed attempt of a batch settles on its own fence and route: the
// lost ones write nothing, the others record their error and metric and go
// back to pending or to the dead-letter queue with their dependents; a
// second attempt for a job finds it as the first one left it.
TEST_P(OutcomeConformance, FailureBatchSettlesEachAttemptOnItsOwnFence) {
  const std::optional<std::string> ns("t");
  auto in_ns = [&](const std::string& id, int32_t attempt) {
    Job j = running_job(id, 500, attempt);
    j.ns = ns;
    // A queue name of its own for each job lets the test see that a verdict reports the queue of
    // the right job.
    j.queue = "q-" + id;
    return j;
  };
  for (const char* id : {"retry", "dead", "lost"}) put_in_flight(h(), in_ns(id, 1));
  h().put_job(in_ns("plain", 0));
  Job child = pending_job("child");
  child.ns = ns;
  child.has_deps = true;
  h().put_job(child);
  // The dependent comes first, then the job it waits for. When "dead" fails for good, "child" can
  // no longer run and is cancelled with it.
  h().put_dependency("child", "dead");
  Job elsewhere = running_job("elsewhere", 500, 1);
  elsewhere.ns = "u";
  h().put_job(elsewhere);
  // This claim agrees with the fence called held in owner, attempt and epoch. The ClaimLost
  // expected for "elsewhere" is therefore due to its namespace alone.
  h().put_claim({"elsewhere", "w1", 1, 42, std::nullopt});

  const ResultFence held{"w1", 1, 42};
  struct Case {
    FailedAttempt attempt;
    FailureVerdict verdict;
    std::string queue;
  };
  // Entries are settled in order, and the last depends on the first: the retry of "retry" removed
  // its claim, so the same fence no longer holds. Unfenced attempts on jobs that cannot be found
  // differ by route, NotFound when a retry was asked for and Vanished when the job was to be
  // dead-lettered.
  const std::vector<Case> cases = {
      {failed_attempt("retry", held, 9000), FailureVerdict::Retrying, "q-retry"},
      {failed_attempt("dead", held, std::nullopt), FailureVerdict::DeadLettered, "q-dead"},
      {failed_attempt("lost", ResultFence{"w2", 1, 42}, 9000), FailureVerdict::ClaimLost, ""},
      {failed_attempt("plain", std::nullopt, 8000, 0), FailureVerdict::Retrying, "q-plain"},
      {failed_attempt("gone-retry", std::nullopt, 9000), FailureVerdict::NotFound, ""},
      {failed_attempt("gone-dead", std::nullopt, std::nullopt), FailureVerdict::Vanished, ""},
      {failed_attempt("elsewhere", std::nullopt, std::nullopt), FailureVerdict::Vanished, ""},
      {failed_attempt("elsewhere", held, 9000), FailureVerdict::ClaimLost, ""},
      {failed_attempt("retry", held, 9500), FailureVerdict::ClaimLost, ""},  // pending again a moment ago
  };
  std::vector<FailedAttempt> batch;
  for (const Case& c : cases) batch.push_back(c.attempt);
  auto settled = store().settle_failures(batch, ns);
  ASSERT_TRUE(settled) << settled.error().message();
  ASSERT_EQ(settled->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + cases[i].attempt.job_id);
    const SettledFailure& s = (*settled)[i];
    // The batch as a whole can succeed while a single attempt carries an error of its own, so both
    // levels are checked.
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.verdict, cases[i].verdict);
    // The queue is not part of the contract for a lost attempt, so stores may differ there and it
    // is left out of the comparison.
    if (s.verdict != FailureVerdict::ClaimLost) {
      EXPECT_EQ(s.queue, cases[i].queue);
    }
    EXPECT_EQ(s.dependents.size(), cases[i].attempt.job_id == "dead" ? 1u : 0u);
  }
  // Index 1 is the entry for "dead" in cases and has to follow it if that table is reordered.
  EXPECT_EQ((*settled)[1].dependents.front().id, "child");

  const auto retried = h().live_row("retry");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, JobStatus::Pending);
  // 9000 comes from the first attempt. The second one for this job asked for 9500 and lost, so
  // neither the time nor the count, 1 to 2, may move again.
  EXPECT_EQ(retried->scheduled_at, 9000);
  EXPECT_EQ(retried->retry_count, 2);
  EXPECT_EQ(h().count_records(Records::Claims, "retry"), 0);
  EXPECT_EQ(h().live_row("plain")->scheduled_at, 8000);
  EXPECT_EQ(h().live_row("plain")->retry_count, 1);

  expect_gone_from_live_records(h(), "dead");
  EXPECT_EQ(h().archived_row("dead")->status, JobStatus::Dead);
  EXPECT_EQ(h().archived_row("dead")->error, "boom");
  EXPECT_EQ(only_dead_letter_error(h(), "dead"), "boom");
  EXPECT_EQ(h().archived_row("child")->status, JobStatus::Cancelled);

  EXPECT_EQ(h().live_row("lost")->status, JobStatus::Running);
  EXPECT_EQ(h().count_records(Records::Claims, "lost"), 1);
  EXPECT_EQ(h().live_row("elsewhere")->status, JobStatus::Running);
  EXPECT_EQ(h().count_records(Records::Claims, "elsewhere"), 1);  // not this namespace's to clear

  // Error records for the jobs found in the namespace, one metric for every
  // attempt that was not lost, in the namespace.
  for (const char* id : {"retry", "dead", "plain"}) {
    SCOPED_TRACE(id);
    // "retry" appears twice in the batch, yet has one error and one metric, because its second
    // attempt was lost and recorded nothing.
    EXPECT_EQ(h().count_records(Records::JobErrors, id), 1);
    EXPECT_EQ(h().count_records(Records::Metrics, id), 1);
  }
  for (const char* id : {"lost", "gone-retry", "gone-dead", "elsewhere"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(h().count_records(Records::JobErrors, id), 0);
  }
  for (const char* id : {"gone-retry", "gone-dead", "elsewhere"}) EXPECT_EQ(h().count_records(Records::Metrics, id), 1);
  EXPECT_EQ(h().count_records(Records::Metrics, "lost"), 0);
  auto errors = store().get_job_errors("retry", ns);
  ASSERT_TRUE(errors) << errors.error().message();
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ(errors->front().attempt, 1);
  EXPECT_EQ(errors->front().error, "boom");
  auto metrics = store().get_metrics(std::string("task.dead"), 0, ns);
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 1u);
  EXPECT_FALSE(metrics->front().succeeded);
  EXPECT_EQ(metrics->front().wall_time_ns, 9);
  EXPECT_TRUE(store().settle_failures({}, ns));
}

// A store's own batch settling leaves every row as the one-job operations
// leave it: twin jobs, one set settled by the store, the other by the
// contract's default that loops the one-job operations; with and without a
// namespace, with distinct jobs and with a batch naming one job twice.
TEST_P(OutcomeConformance, FailureBatchWritesWhatTheOneJobOperationsWrite) {
  const ResultFence held{"w1", 1, 42};
  struct Round {
    std::string name;
    std::optional<std::string> ns;
    bool job_twice;
  };
  // The round name goes into every id, so rows left by one round cannot be counted in the next.
  // The two rounds with a repeated job need a separate name even though their other jobs are the
  // same.
  for (const Round& round : {Round{"distinct", std::nullopt, false}, Round{"scoped", std::string("t"), false},
                             Round{"twice", std::nullopt, true}, Round{"scoped-twice", std::string("t"), true}}) {
    SCOPED_TRACE(round.name);
    std::vector<FailedAttempt> twins[2];
    std::string prefix[2];
    for (int side = 0; side < 2; ++side) {
      // Gives ids such as "distinct-a-retry" and "distinct-b-retry". Side 0 is settled by the
      // store's own batch, side 1 by the default loop, both in the same store.
      const std::string p = round.name + (side == 0 ? "-a-" : "-b-");
      prefix[side] = p;
      auto put = [&](const std::string& id, int32_t attempt, bool in_flight) {
        Job j = running_job(p + id, 500, attempt);
        j.ns = round.ns;
        if (in_flight) {
          put_in_flight(h(), j);
        } else {
          h().put_job(j);
        }
      };
      for (const char* id : {"retry", "dead", "lost"}) put(id, 1, true);
      put("plain", 0, false);
      Job child = pending_job(p + "child");
      child.ns = round.ns;
      child.has_deps = true;
      h().put_job(child);
      h().put_dependency(p + "child", p + "dead");
      Job elsewhere = running_job(p + "elsewhere", 500, 1);
      elsewhere.ns = "u";
      h().put_job(elsewhere);
      h().put_claim({p + "elsewhere", "w1", 1, 42, std::nullopt});
      // Both sides get the same attempts in the same order, since the results are compared by
      // position. "lost" fails on its epoch, 7 against 42, and was bound for the dead-letter
      // queue, so a store that chose the route before checking the fence would archive it.
      twins[side] = {failed_attempt(p + "retry", held, 9000),
                     failed_attempt(p + "dead", held, std::nullopt),
                     failed_attempt(p + "lost", ResultFence{"w1", 1, 7}, std::nullopt),
                     failed_attempt(p + "plain", std::nullopt, std::nullopt, 0),
                     failed_attempt(p + "gone", std::nullopt, 9000),
                     failed_attempt(p + "gone-dead", std::nullopt, std::nullopt),
                     failed_attempt(p + "elsewhere", std::nullopt, std::nullopt)};
      // Without a fence this second attempt is not stopped by the claim the first one removed. It
      // carries attempt 2, the retry count the first attempt leaves behind, and moves the job on
      // to 9100.
      if (round.job_twice) twins[side].push_back(failed_attempt(p + "retry", std::nullopt, 9100, 2));
    }
    auto batched = store().settle_failures(twins[0], round.ns);
    // Naming the base class in the call bypasses the store's override and runs the inherited
    // version on the same backend. Only this one call is bound that way; virtual calls made inside
    // it still reach the store's own operations.
    auto singly = store().backend().Store::settle_failures(twins[1], round.ns);
    ASSERT_TRUE(batched) << batched.error().message();
    ASSERT_TRUE(singly) << singly.error().message();
    ASSERT_EQ(batched->size(), twins[0].size());
    ASSERT_EQ(singly->size(), twins[1].size());
    for (size_t i = 0; i < twins[0].size(); ++i) {
      SCOPED_TRACE(twins[0][i].job_id);
      EXPECT_EQ((*batched)[i].verdict, (*singly)[i].verdict);
      EXPECT_EQ((*batched)[i].queue, (*singly)[i].queue);
      EXPECT_EQ((*batched)[i].dependents.size(), (*singly)[i].dependents.size());
      EXPECT_FALSE((*batched)[i].error);
    }
    // A cascaded dependent's error names its failed twin.
    auto twin_text = [&](std::optional<std::string> text) {
      // Swaps the prefix of side 0 for that of side 1, so a text naming "distinct-a-dead" becomes
      // one naming "distinct-b-dead" and can be compared directly. A missing text, or one without
      // the prefix, comes back unchanged.
      if (text && text->find(prefix[0]) != std::string::npos) {
        text->replace(text->find(prefix[0]), prefix[0].size(), prefix[1]);
      }
      return text;
    };
    for (const char* id : {"retry", "dead", "lost", "plain", "child", "gone", "gone-dead", "elsewhere"}) {
      SCOPED_TRACE(id);
      const std::string a = prefix[0] + id;
      const std::string b = prefix[1] + id;
      const auto live_a = h().live_row(a);
      const auto live_b = h().live_row(b);
      // Presence has to agree first: the block below tests only live_a and then reads both rows.
      // For "gone" and "gone-dead" agreement means that neither side created a row.
      ASSERT_EQ(live_a.has_value(), live_b.has_value());
      if (live_a) {
        EXPECT_EQ(live_a->status, live_b->status);
        EXPECT_EQ(live_a->retry_count, live_b->retry_count);
        // Comparable exactly because the retry time comes from the batch and not from a clock. The
        // completion times of archived rows are stamped by the store at different moments, so they
        // are not compared.
        EXPECT_EQ(live_a->scheduled_at, live_b->scheduled_at);
        EXPECT_EQ(live_a->started_at, live_b->started_at);
        EXPECT_EQ(live_a->error, live_b->error);
      }
      const auto archived_a = h().archived_row(a);
      const auto archived_b = h().archived_row(b);
      ASSERT_EQ(archived_a.has_value(), archived_b.has_value());
      if (archived_a) {
        EXPECT_EQ(archived_a->status, archived_b->status);
        EXPECT_EQ(twin_text(archived_a->error), archived_b->error);
        EXPECT_EQ(archived_a->retry_count, archived_b->retry_count);
        EXPECT_EQ(archived_a->payload, archived_b->payload);
      }
      // Compares how many records each side wrote, not what they contain.
      for (Records kind : {Records::Claims, Records::Steps, Records::Metrics, Records::JobErrors}) {
        EXPECT_EQ(h().count_records(kind, a), h().count_records(kind, b)) << static_cast<int>(kind);
      }
      EXPECT_EQ(h().dead_letter_rows(a).size(), h().dead_letter_rows(b).size());
    }
    if (round.job_twice) {
      // The comparison above would also pass if both sides were wrong in the same way, so the
      // result is pinned to a value: the second attempt's 9100 replaced the first one's 9000.
      EXPECT_EQ(h().live_row(prefix[0] + "retry")->scheduled_at, 9100);
    }
  }
}

}  // namespace
}  // namespace tarvon::conformance
