// Job outcomes: completion (single, batched with metrics), retry, requeue,
// the cancel flag, progress, the end by cancellation request and the error
// history: the same on every store.
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing::running_job;

const std::optional<std::string> kNoNs;

// A running job with a step and a claim row, as a worker leaves it.
void put_in_flight(StoreHarness& h, const Job& job) {
  h.put_job(job);
  h.put_claim({job.id, "w1", 1, 42, std::nullopt});
  h.put_step(job.id, "k");
}

void expect_gone_from_live_records(const StoreHarness& h, const std::string& id) {
  EXPECT_FALSE(h.live_row(id));
  EXPECT_EQ(h.count_records(Records::Claims, id), 0);
  EXPECT_EQ(h.count_records(Records::Steps, id), 0);
}

TEST_P(OutcomeConformance, CompleteArchivesWithResultOnceOnly) {
  Job job = running_job("a", 500);
  job.metadata = R"({"m":1})";
  put_in_flight(h(), job);
  const int64_t before = now_unix_ms();
  ASSERT_TRUE(store().complete_job("a", Bytes("res\0ult", 7), kNoNs));
  expect_gone_from_live_records(h(), "a");
  const auto done = h().archived_row("a");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, Bytes("res\0ult", 7));
  EXPECT_GE(*done->completed_at, before);
  EXPECT_EQ(done->started_at, 500);
  EXPECT_EQ(done->metadata, job.metadata);
  EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 0);  // the single completion writes no metric

  auto again = store().complete_job("a", std::nullopt, kNoNs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "job not found: a");
}

TEST_P(OutcomeConformance, CompleteRefusesPendingAndOtherNamespace) {
  h().put_job(pending_job("p"));
  Job r = running_job("r");
  r.ns = "mine";
  h().put_job(r);
  EXPECT_EQ(store().complete_job("p", std::nullopt, kNoNs).error().kind(), CoreError::Kind::JobNotFound);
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
  EXPECT_EQ(m.id.size(), 36u);
  EXPECT_EQ(h().count_records(Records::Metrics, "b"), 1);
}

TEST_P(OutcomeConformance, BatchCompletionIsAllOrNothing) {
  put_in_flight(h(), running_job("a"));
  h().put_job(pending_job("retried"));  // retried meanwhile: pending
  put_in_flight(h(), running_job("c"));
  auto r = store().complete_jobs({{"a", "t", {}, 1}, {"retried", "t", {}, 1}, {"c", "t", {}, 1}}, kNoNs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job not found: retried");
  EXPECT_EQ(h().live_row("a")->status, JobStatus::Running);
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 0);
  EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 0);
  EXPECT_TRUE(store().complete_jobs({}, kNoNs));
}

// A batch completion is one step: failing at its end, it leaves every job
// running and writes nothing, and the same batch goes through afterwards.
TEST_P(OutcomeConformance, BatchCompletionFailingAtItsEndWritesNothing) {
  put_in_flight(h(), running_job("a"));
  put_in_flight(h(), running_job("b"));
  const std::vector<JobCompletion> both{{"a", "t", {}, 1}, {"b", "t", {}, 1}};
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    h().fail_write_step(1, fault);
    auto r = store().complete_jobs(both, kNoNs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(h().live_row("a")->status, JobStatus::Running);
    EXPECT_EQ(h().live_row("b")->status, JobStatus::Running);
    EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 2);
    EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 0);
    EXPECT_EQ(h().count_records(Records::Metrics, std::nullopt), 0);
  }
  ASSERT_TRUE(store().complete_jobs(both, kNoNs));
  expect_gone_from_live_records(h(), "a");
  expect_gone_from_live_records(h(), "b");
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 2);
}

TEST_P(OutcomeConformance, RetryReschedulesAndCountsTheAttempt) {
  Job job = running_job("a", 500, 2);
  job.error = "old";
  put_in_flight(h(), job);
  ASSERT_TRUE(store().schedule_retry("a", 123456, kNoNs));
  const Job r = *h().live_row("a");
  EXPECT_EQ(r.status, JobStatus::Pending);
  EXPECT_EQ(r.scheduled_at, 123456);
  EXPECT_EQ(r.retry_count, 3);
  EXPECT_FALSE(r.started_at);
  EXPECT_FALSE(r.completed_at);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(h().count_records(Records::Claims, std::nullopt), 0);
  EXPECT_EQ(store().schedule_retry("zzz", 1, kNoNs).error().message(), "job not found: zzz");
  EXPECT_EQ(store().schedule_retry("a", 1, std::string("ns")).error().kind(), CoreError::Kind::JobNotFound);
  EXPECT_EQ(h().live_row("a")->retry_count, 3);
}

TEST_P(OutcomeConformance, RequeueOnlyARunningJob) {
  Job job = running_job("a", 500, 1);
  job.cancel_requested = true;
  job.error = "x";
  put_in_flight(h(), job);
  h().put_job(pending_job("p", "default", 77));
  EXPECT_FALSE(*store().requeue_job("p", 9999));
  EXPECT_EQ(h().live_row("p")->scheduled_at, 77);
  EXPECT_FALSE(*store().requeue_job("missing", 9999));
  EXPECT_TRUE(*store().requeue_job("a", 9999));
  const Job r = *h().live_row("a");
  EXPECT_EQ(r.status, JobStatus::Pending);
  EXPECT_EQ(r.scheduled_at, 9999);
  EXPECT_FALSE(r.started_at);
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
  EXPECT_FALSE(*store().request_cancel("p", kNoNs));
  EXPECT_FALSE(*store().request_cancel("r", std::string("other")));
  EXPECT_FALSE(*store().is_cancel_requested("r", kNoNs));
  EXPECT_TRUE(*store().request_cancel("r", std::string("n")));
  EXPECT_TRUE(*store().is_cancel_requested("r", kNoNs));
  EXPECT_TRUE(*store().is_cancel_requested("r", std::string("n")));
  EXPECT_FALSE(*store().is_cancel_requested("r", std::string("other")));
  EXPECT_FALSE(*store().is_cancel_requested("missing", kNoNs));
}

TEST_P(OutcomeConformance, ProgressBoundsAndMissingJobs) {
  h().put_job(pending_job("p"));
  EXPECT_TRUE(store().update_progress("p", 0, kNoNs));
  EXPECT_TRUE(store().update_progress("p", 100, kNoNs));
  EXPECT_EQ(h().live_row("p")->progress, 100);
  auto over = store().update_progress("p", 101, kNoNs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "progress must be between 0 and 100");
  EXPECT_EQ(h().live_row("p")->progress, 100);
  put_in_flight(h(), running_job("done"));
  ASSERT_TRUE(store().complete_job("done", std::nullopt, kNoNs));
  EXPECT_EQ(store().update_progress("done", 5, kNoNs).error().message(), "job not found: done");
  EXPECT_EQ(store().update_progress("p", 5, std::string("ns")).error().kind(), CoreError::Kind::JobNotFound);
}

TEST_P(OutcomeConformance, MarkCancelledArchivesAnyLiveJob) {
  EXPECT_TRUE(store().mark_job_cancelled("missing", kNoNs));
  EXPECT_EQ(h().count_records(Records::Archived, std::nullopt), 0);
  h().put_job(pending_job("p"));
  put_in_flight(h(), running_job("r"));
  EXPECT_TRUE(store().mark_job_cancelled("r", std::string("ns")));  // not in that namespace
  EXPECT_TRUE(h().live_row("r"));
  for (const char* id : {"p", "r"}) {
    ASSERT_TRUE(store().mark_job_cancelled(id, kNoNs));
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
  ASSERT_TRUE(store().record_job_error("a", 2, "boom", kNoNs));
  ASSERT_TRUE(store().record_job_error("a", 3, "bang", std::string("n")));
  ASSERT_TRUE(store().record_job_error("a", 4, "elsewhere", std::string("other")));
  auto errors = store().get_job_errors("a", kNoNs);
  ASSERT_TRUE(errors) << errors.error().message();
  ASSERT_EQ(errors->size(), 2u);
  EXPECT_EQ((*errors)[0].attempt, 2);
  EXPECT_EQ((*errors)[0].error, "boom");
  EXPECT_EQ((*errors)[1].attempt, 3);
  EXPECT_EQ((*errors)[1].error, "bang");
}

}  // namespace
}  // namespace tarvon::conformance
