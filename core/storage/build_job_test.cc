#include "core/storage/build_job.h"

#include <gtest/gtest.h>

#include "core/records/topic_origin.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

TEST(BuildJobTest, CopiesTheRequestAndStartsPending) {
  EnqueueRequest r;
  r.task_name = "t";
  r.payload = std::string("\0\1", 2);
  r.queue = "q";
  r.priority = -3;
  r.scheduled_at = 99;
  r.max_retries = 4;
  r.timeout_ms = 7;
  r.unique_key = "u";
  r.metadata = "m";
  r.notes = "n";
  r.depends_on = {"x"};
  r.expires_at = 5;
  r.result_ttl_ms = 6;
  r.ns = "acme";
  r.debounce_key = "d";
  r.enqueued_by = "me";
  const int64_t before = now_unix_ms();
  const Job j = build_job(r);
  EXPECT_EQ(j.id.size(), 36u);
  EXPECT_GE(j.created_at, before);
  Job want = build_job_with(r, j.id, j.created_at);
  EXPECT_EQ(j, want);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_TRUE(j.has_deps);
  EXPECT_EQ(j.payload, r.payload);
  EXPECT_EQ(j.queue, "q");
  EXPECT_EQ(j.priority, -3);
  EXPECT_EQ(j.scheduled_at, 99);
  EXPECT_EQ(j.max_retries, 4);
  EXPECT_EQ(j.timeout_ms, 7);
  EXPECT_EQ(j.unique_key, "u");
  EXPECT_EQ(j.ns, "acme");
  EXPECT_EQ(j.debounce_key, "d");
  EXPECT_EQ(j.enqueued_by, "me");
  EXPECT_EQ(j.expires_at, 5);
  EXPECT_EQ(j.result_ttl_ms, 6);
  EXPECT_FALSE(j.started_at || j.completed_at || j.result || j.error || j.progress);
  EXPECT_EQ(j.retry_count, 0);
  EXPECT_NE(build_job(r).id, j.id);
  r.depends_on.clear();
  EXPECT_FALSE(build_job(r).has_deps);
}

TEST(TopicOriginTest, BothStringMembersOfAnObject) {
  const struct {
    std::optional<std::string> notes;
    std::optional<TopicOrigin> want;
  } cases[] = {
      {R"({"topic":"t","subscription":"s","x":1})", TopicOrigin{"t", "s"}},
      {R"({"topic":"t"})", std::nullopt},
      {R"({"topic":"t","subscription":3})", std::nullopt},
      {R"({"topic":5,"subscription":"s"})", std::nullopt},
      {std::string(R"({"topic":"t","subscription":"s"})") + '\0' + "junk", std::nullopt},
      {R"({"a":[1],"subscription":"s","b":null,"topic":"t"})", TopicOrigin{"t", "s"}},
      {R"(["topic","subscription"])", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_topic_origin(c.notes), c.want) << c.notes.value_or("(none)");
}

}  // namespace
}  // namespace tarvon
