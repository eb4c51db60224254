/*
 * Checks the job frame and result message conversions on values built in memory, without a stream.
 * A sample Job goes out through make_job_frame and back through job_from_job_frame, once with its
 * optional members and once without, and result messages go through executor_message_to_outcome.
 * Two further loops feed in the kinds that must give nothing.
 */
#include "core/worker/job_frame.h"

#include <gtest/gtest.h>

#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

TEST(JobFrameTest, RoundTripKeepsWhatTheFrameCarries) {
  Job job = testing::every_member_job();
  scheduler_msg::Job frame = make_job_frame(job, {"audit"}, "AAAAAAAAAAE");
  // The literals restate what the sample job holds, so a change to every_member_job has to be
  // repeated here and in the expected job below. The payload appears in the frame as its size
  // alone.
  EXPECT_EQ(frame, (scheduler_msg::Job{job.id, "send", job.payload.size(), 2, 5, "emails", 30000, "tenant",
                                       {"audit"}, job.metadata, "AAAAAAAAAAE"}));
  // Both arguments are copied into the by-value parameters, so job stays intact for the
  // comparisons below.
  auto back = job_from_job_frame(frame, job.payload);
  ASSERT_TRUE(back.has_value());
  // Starts from a default Job instead of a copy of the sample, so a field the frame does not carry
  // must come back at its default and not at the sample's value.
  Job want;
  want.id = job.id;
  want.queue = "emails";
  want.task_name = "send";
  want.payload = job.payload;
  want.status = JobStatus::Running;
  want.retry_count = 2;
  want.max_retries = 5;
  want.timeout_ms = 30000;
  want.metadata = job.metadata;
  want.ns = "tenant";
  EXPECT_EQ(back->job, want);  // priority, times and the other fields at their zero values
  EXPECT_EQ(back->disabled_middleware, std::vector<std::string>{"audit"});
  EXPECT_EQ(back->lease, "AAAAAAAAAAE");
}

TEST(JobFrameTest, AbsentNamespaceMetadataAndLeaseStayAbsent) {
  Job job = testing::every_member_job();
  // The sample has both members set; clearing them here makes nullopt the value that has to
  // survive the trip out and back.
  job.ns.reset();
  job.metadata.reset();
  scheduler_msg::Job frame = make_job_frame(job, {}, std::nullopt);
  EXPECT_EQ(frame.ns, std::nullopt);
  EXPECT_EQ(frame.metadata, std::nullopt);
  auto back = job_from_job_frame(frame, job.payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->job.ns, std::nullopt);
  EXPECT_EQ(back->job.metadata, std::nullopt);
  EXPECT_EQ(back->lease, std::nullopt);
  EXPECT_EQ(back->job.status, JobStatus::Running);
  EXPECT_EQ(back->job.priority, 0);
  EXPECT_EQ(back->job.created_at, 0);
  EXPECT_EQ(back->job.scheduled_at, 0);
}

TEST(JobFrameTest, OtherFramesAreNoJob) {
  // The five kinds of SchedulerMessage other than job. JobSteps matters here because it has a
  // payload_len too and still must not pass for a job.
  const SchedulerMessage others[] = {
      scheduler_msg::JobSteps{"j", 0},
      scheduler_msg::Cancel{"j"},
      scheduler_msg::HelloAck{"s", 1, {}},
      scheduler_msg::StepAck{"j", 0, true, false, std::nullopt, std::nullopt, std::nullopt},
      scheduler_msg::Shutdown{},
  };
  for (const SchedulerMessage& m : others) {
    EXPECT_FALSE(job_from_job_frame(m, "x").has_value()) << scheduler_message_type(m);
  }
}

TEST(JobFrameTest, ResultMessagesBecomeOutcomes) {
  using namespace executor_msg;
  // The length 2 matches the two bytes of "ok". The lease "L" has no place in TaskSuccess and is
  // dropped.
  auto with_result = executor_message_to_outcome(Success{"j", 2, "t", 11, "L"}, "ok");
  ASSERT_TRUE(with_result.has_value());
  EXPECT_EQ(std::get<TaskSuccess>(*with_result).result, Bytes("ok"));
  EXPECT_EQ(std::get<TaskSuccess>(*with_result).wall_time_ns, 11);

  // This message and the next come with the same empty bytes; result_len alone makes the first an
  // empty result and the second no result.
  auto empty = executor_message_to_outcome(Success{"j", 0, "t", 1, std::nullopt}, "");
  EXPECT_EQ(std::get<TaskSuccess>(*empty).result, Bytes(""));
  auto none = executor_message_to_outcome(Success{"j", std::nullopt, "t", 1, std::nullopt}, "");
  EXPECT_EQ(std::get<TaskSuccess>(*none).result, std::nullopt);

  // The counts 1, 3 and 5 differ, as do the two flags, so a mix-up in the positional initializer
  // of TaskFailure shows up in the checks below.
  auto failed = executor_message_to_outcome(Failure{"j", "boom", 1, 3, "t", 5, false, true, "L"}, "");
  const TaskFailure& f = std::get<TaskFailure>(*failed);
  EXPECT_EQ(f.job_id, "j");
  EXPECT_EQ(f.error, "boom");
  EXPECT_EQ(f.task_name, "t");
  EXPECT_EQ(f.wall_time_ns, 5);
  EXPECT_EQ(f.retry_count, 1);
  EXPECT_EQ(f.max_retries, 3);
  EXPECT_FALSE(f.should_retry);
  EXPECT_TRUE(f.timed_out);

  auto cancelled = executor_message_to_outcome(Cancelled{"j", "t", 8, std::nullopt}, "");
  EXPECT_EQ(std::get<TaskCancelled>(*cancelled).wall_time_ns, 8);
  auto slept = executor_message_to_outcome(Slept{"j", "t", 1700000000000, 9, std::nullopt}, "");
  EXPECT_EQ(std::get<TaskSlept>(*slept).wake_at, 1700000000000);
  EXPECT_EQ(std::get<TaskSlept>(*slept).task_name, "t");

  // Kinds that do not end a task's run, so they have no outcome; a Progress or a StepCommit names
  // a job and must still give nothing.
  const ExecutorMessage silent[] = {
      Hello{"e", "python", "2.1.0", {}, 1, 1, {}, std::nullopt},
      Heartbeat{1},
      Progress{"j", 1, std::nullopt},
      TaskLog{"j", "t", "INFO", "m", std::nullopt, std::nullopt},
      StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 0, std::nullopt},
  };
  for (const ExecutorMessage& m : silent) {
    EXPECT_FALSE(executor_message_to_outcome(m, "").has_value()) << executor_message_type(m);
  }
}

}  // namespace
}  // namespace tarvon
