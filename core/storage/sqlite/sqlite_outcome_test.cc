// Job outcomes through the Storage front on a real SQLite file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/run_fixtures.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;
using testing::running_job;

// Every test starts from an empty RunStore, puts jobs straight into the tables, makes outcome
// calls on store(), and reads the effect back through live(), archived() or raw SQL. Finished and
// cancelled jobs must move from the live table to the archive, while retried and requeued ones
// stay live and turn pending again. A call that finds no matching job answers in one of three
// ways, depending on the method: a JobNotFound error, a plain false, or success with nothing
// changed. The tests therefore check the stored rows as well as the return value.
const std::optional<std::string> kNoNs;

// A running job with a step and a claim row, as a worker leaves it.
void insert_in_flight(const RunStore& s, const Job& job) {
  s.insert(job);
  s.claim_row(job.id, "w1", 1, 42);
  // The step id is derived from the job id ("a" gives "st-a"), so several in-flight jobs in one
  // store get distinct steps. The id is spliced into the SQL unescaped and must not contain a
  // quote.
  s.exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('st-" + job.id +
         "', '" + job.id + "', 'k', 0, 'run', 0, 1)");
}

// The claim and step checks only prove a cleanup for jobs stored with insert_in_flight; a job
// stored with plain insert never had such rows here.
void expect_gone_from_live_tables(const RunStore& s, const std::string& id) {
  EXPECT_FALSE(s.live(id));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" + id + "'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps WHERE job_id = '" + id + "'"), 0);
}

TEST(SqliteOutcome, CompleteArchivesWithResultOnceOnly) {
  RunStore s;
  Job job = running_job("a", 500);
  job.metadata = R"({"m":1})";
  insert_in_flight(s, job);
  // Read before the call, so a completed_at stamped during it cannot be lower unless the clock
  // steps back.
  const int64_t before = now_unix_ms();
  // The explicit length 7 keeps the NUL and the "ult" after it; a result treated as a C string
  // would end after 3 bytes.
  ASSERT_TRUE(s.store().complete_job("a", Bytes("res\0ult", 7), kNoNs));
  expect_gone_from_live_tables(s, "a");
  const auto done = s.archived("a");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, Bytes("res\0ult", 7));
  EXPECT_GE(*done->completed_at, before);
  EXPECT_EQ(done->started_at, 500);
  EXPECT_EQ(done->metadata, job.metadata);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM task_metrics"), 0);  // the single completion writes no metric

  // The first call moved the row to the archive, so a repeat finds no live job and fails instead
  // of overwriting the stored result.
  auto again = s.store().complete_job("a", std::nullopt, kNoNs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "job not found: a");
}

TEST(SqliteOutcome, CompleteRefusesPendingAndOtherNamespace) {
  RunStore s;
  s.insert(pending_job("p"));
  Job r = running_job("r");
  r.ns = "mine";
  s.insert(r);
  // Wrong state and wrong namespace give the same error kind, so a caller cannot tell either from
  // an absent job.
  EXPECT_EQ(s.store().complete_job("p", std::nullopt, kNoNs).error().kind(), CoreError::Kind::JobNotFound);
  EXPECT_EQ(s.store().complete_job("r", std::nullopt, std::string("yours")).error().kind(),
            CoreError::Kind::JobNotFound);
  // The refused call left "r" running, so its own namespace can still complete it.
  EXPECT_TRUE(s.store().complete_job("r", std::nullopt, std::string("mine")));
}

TEST(SqliteOutcome, BatchCompletionWritesOneMetricPerJob) {
  RunStore s;
  Job a = running_job("a");
  a.ns = "t";
  insert_in_flight(s, a);
  Job b = running_job("b");
  b.ns = "t";
  insert_in_flight(s, b);
  ASSERT_TRUE(s.store().complete_jobs({{"a", "task.a", Bytes("1"), 111}, {"b", "task.b", std::nullopt, 222}},
                                      std::string("t")));
  for (const char* id : {"a", "b"}) {
    expect_gone_from_live_tables(s, id);
    EXPECT_EQ(s.archived(id)->status, JobStatus::Complete);
  }
  EXPECT_EQ(s.archived("a")->result, Bytes("1"));
  EXPECT_FALSE(s.archived("b")->result);
  // All the columns sit in one WHERE, so a single wrong value gives a count of 0. The task name
  // and the 111 come from the batch entry.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM task_metrics WHERE job_id = 'a' AND task_name = 'task.a' AND "
                    "wall_time_ns = 111 AND memory_bytes = 0 AND succeeded = 1 AND namespace = 't'"),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM task_metrics WHERE job_id = 'b' AND wall_time_ns = 222"), 1);
  EXPECT_EQ(s.text("SELECT length(id) FROM task_metrics LIMIT 1"), "36");
}

TEST(SqliteOutcome, BatchCompletionIsAllOrNothing) {
  RunStore s;
  insert_in_flight(s, running_job("a"));
  s.insert(pending_job("retried"));  // retried meanwhile: pending
  insert_in_flight(s, running_job("c"));
  // The pending job stands between two running ones, so neither the entry before it nor the one
  // after it may leave a trace when the batch fails.
  auto r = s.store().complete_jobs({{"a", "t", {}, 1}, {"retried", "t", {}, 1}, {"c", "t", {}, 1}}, kNoNs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "job not found: retried");
  EXPECT_EQ(s.live("a")->status, JobStatus::Running);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archived_jobs"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM task_metrics"), 0);
  // An empty batch is a success, not an error.
  EXPECT_TRUE(s.store().complete_jobs({}, kNoNs));
}

TEST(SqliteOutcome, RetryReschedulesAndCountsTheAttempt) {
  RunStore s;
  // The third argument is the retry count: 2 here, so 3 after one retry.
  Job job = running_job("a", 500, 2);
  job.error = "old";
  insert_in_flight(s, job);
  ASSERT_TRUE(s.store().schedule_retry("a", 123456, kNoNs));
  const Job r = *s.live("a");
  EXPECT_EQ(r.status, JobStatus::Pending);
  EXPECT_EQ(r.scheduled_at, 123456);
  EXPECT_EQ(r.retry_count, 3);
  EXPECT_FALSE(r.started_at);
  EXPECT_FALSE(r.completed_at);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(s.store().schedule_retry("zzz", 1, kNoNs).error().message(), "job not found: zzz");
  EXPECT_EQ(s.store().schedule_retry("a", 1, std::string("ns")).error().kind(), CoreError::Kind::JobNotFound);
  // The refused call with the wrong namespace did not count as another attempt.
  EXPECT_EQ(s.live("a")->retry_count, 3);
}

TEST(SqliteOutcome, RequeueOnlyARunningJob) {
  RunStore s;
  Job job = running_job("a", 500, 1);
  job.cancel_requested = true;
  job.error = "x";
  insert_in_flight(s, job);
  s.insert(pending_job("p", "default", 77));
  // The star reads the bool inside the result; without it the check would look at whether the call
  // succeeded. A job that is not running gives false, not an error.
  EXPECT_FALSE(*s.store().requeue_job("p", 9999));
  EXPECT_EQ(s.live("p")->scheduled_at, 77);
  EXPECT_FALSE(*s.store().requeue_job("missing", 9999));
  EXPECT_TRUE(*s.store().requeue_job("a", 9999));
  const Job r = *s.live("a");
  EXPECT_EQ(r.status, JobStatus::Pending);
  EXPECT_EQ(r.scheduled_at, 9999);
  EXPECT_FALSE(r.started_at);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.cancel_requested);
  // Unlike schedule_retry, a requeue does not count an attempt, so 1 stays 1.
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE job_id = 'a'"), 0);
}

TEST(SqliteOutcome, CancelRequestFlagsOnlyRunningJobs) {
  RunStore s;
  s.insert(pending_job("p"));
  Job r = running_job("r");
  r.ns = "n";
  s.insert(r);
  EXPECT_FALSE(*s.store().request_cancel("p", kNoNs));
  EXPECT_FALSE(*s.store().request_cancel("r", std::string("other")));
  // Still clear after a cancel under the wrong namespace, so the false returned above really meant
  // that nothing was written.
  EXPECT_FALSE(*s.store().is_cancel_requested("r", kNoNs));
  EXPECT_TRUE(*s.store().request_cancel("r", std::string("n")));
  // Reading without a namespace still finds a job of "n": here kNoNs means no restriction, not the
  // default scope.
  EXPECT_TRUE(*s.store().is_cancel_requested("r", kNoNs));
  EXPECT_TRUE(*s.store().is_cancel_requested("r", std::string("n")));
  EXPECT_FALSE(*s.store().is_cancel_requested("r", std::string("other")));
  EXPECT_FALSE(*s.store().is_cancel_requested("missing", kNoNs));
}

TEST(SqliteOutcome, ProgressBoundsAndMissingJobs) {
  RunStore s;
  s.insert(pending_job("p"));
  // Both ends of the range are valid, and the job need not be running.
  EXPECT_TRUE(s.store().update_progress("p", 0, kNoNs));
  EXPECT_TRUE(s.store().update_progress("p", 100, kNoNs));
  EXPECT_EQ(s.live("p")->progress, 100);
  auto over = s.store().update_progress("p", 101, kNoNs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "progress must be between 0 and 100");
  EXPECT_EQ(s.live("p")->progress, 100);
  insert_in_flight(s, running_job("done"));
  ASSERT_TRUE(s.store().complete_job("done", std::nullopt, kNoNs));
  EXPECT_EQ(s.store().update_progress("done", 5, kNoNs).error().message(), "job not found: done");
  EXPECT_EQ(s.store().update_progress("p", 5, std::string("ns")).error().kind(), CoreError::Kind::JobNotFound);
}

TEST(SqliteOutcome, MarkCancelledArchivesAnyLiveJob) {
  RunStore s;
  EXPECT_TRUE(s.store().mark_job_cancelled("missing", kNoNs));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archived_jobs"), 0);
  s.insert(pending_job("p"));
  insert_in_flight(s, running_job("r"));
  EXPECT_TRUE(s.store().mark_job_cancelled("r", std::string("ns")));  // not in that namespace
  // The call above reported success, so only this lookup shows that the job was left alone.
  EXPECT_TRUE(s.live("r"));
  // "p" was never claimed and "r" has a claim and a step; both must end in the same archived
  // state.
  for (const char* id : {"p", "r"}) {
    ASSERT_TRUE(s.store().mark_job_cancelled(id, kNoNs));
    expect_gone_from_live_tables(s, id);
    const Job a = *s.archived(id);
    EXPECT_EQ(a.status, JobStatus::Cancelled);
    EXPECT_EQ(a.error, "cancelled by request");
  }
}

TEST(SqliteOutcome, RecordJobErrorKeepsHistoryWithinTheNamespace) {
  RunStore s;
  Job job = running_job("a");
  job.ns = "n";
  s.insert(job);
  ASSERT_TRUE(s.store().record_job_error("a", 2, "boom", kNoNs));
  ASSERT_TRUE(s.store().record_job_error("a", 3, "bang", std::string("n")));
  // Succeeds without writing a row, which is why the count below is 2 and not 3.
  ASSERT_TRUE(s.store().record_job_error("a", 4, "elsewhere", std::string("other")));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_errors WHERE job_id = 'a'"), 2);
  EXPECT_EQ(s.text("SELECT error FROM job_errors WHERE attempt = 2"), "boom");
  EXPECT_EQ(s.text("SELECT error FROM job_errors WHERE attempt = 3"), "bang");
}

}  // namespace
}  // namespace tarvon
