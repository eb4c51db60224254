/*
 * Checks how a request turns into a job, which wake-up times a batch of jobs yields, and how a
 * topic origin is read out of a job's notes. The job tests go through the entry points that draw
 * their own id and clock, then pin those two values to compare the rest. The other two tests are
 * tables of named or self-describing cases run through one loop.
 */
#include "core/storage/build_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/records/topic_origin.h"
#include "core/base/clock.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

TEST(BuildJobTest, CopiesTheRequestAndStartsPending) {
  EnqueueRequest r;
  r.task_name = "t";
  // The explicit length matters: built from the literal alone, the string would stop at the
  // leading NUL and be empty.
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
  // Read before the build, so created_at can be bounded from below without fixing the clock.
  const int64_t before = now_unix_ms();
  const Job j = build_job(r);
  EXPECT_EQ(j.id.size(), 36u);
  EXPECT_GE(j.created_at, before);
  // Reusing the id and time that build_job drew leaves no field that varies between calls, so the
  // two jobs can be compared whole.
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
  // The same request built twice gives two jobs with different ids, as it carries no preset one.
  EXPECT_NE(build_job(r).id, j.id);
  r.depends_on.clear();
  EXPECT_FALSE(build_job(r).has_deps);
}

TEST(BuildJobTest, APresetIdIsTheJobsId) {
  EnqueueRequest r;
  r.task_name = "t";
  r.id = "0190a6e0-0000-7000-8000-000000000001";
  EXPECT_EQ(build_job(r).id, *r.id);
  // The variant without a payload picks its id by the same rule, so a preset id must survive there
  // too.
  EXPECT_EQ(build_job_without_payload(r).id, *r.id);
  r.id.reset();
  EXPECT_NE(build_job(r).id, build_job(r).id);
}

using testing::due_job;

TEST(CollectDueTimesTest, OneWakeForWhatIsDueAndOnePerLaterInstant) {
  using Key = QueueOfNamespace;
  // Every case runs with now at 200. In "due and later", the times 500, 10, 700 and 200 sort to
  // 10, 200, 500, 700: 10 stands for both due jobs, 200 is dropped, and 500 and 700 follow. The
  // two "one job" cases take the early return, which skips the sorting set.
  const struct {
    const char* name;
    std::vector<Job> jobs;
    std::map<Key, std::vector<int64_t>> want;
  } cases[] = {
      {"empty batch", {}, {}},
      {"all due: the earliest",
       {due_job("q", {}, 100), due_job("q", {}, 90), due_job("q", {}, 90), due_job("q", {}, 100)},
       {{Key({}, "q"), {90}}}},
      {"later times once each", {due_job("q", {}, 500), due_job("q", {}, 500), due_job("q", {}, 700)},
       {{Key({}, "q"), {500, 700}}}},
      {"due and later", {due_job("q", {}, 500), due_job("q", {}, 10), due_job("q", {}, 700), due_job("q", {}, 200)},
       {{Key({}, "q"), {10, 500, 700}}}},
      {"namespaces apart, the default first",
       {due_job("q", "b", 1), due_job("q", "a", 1), due_job("q", {}, 1), due_job("p", "a", 300)},
       {{Key({}, "q"), {1}}, {Key("a", "p"), {300}}, {Key("a", "q"), {1}}, {Key("b", "q"), {1}}}},
      {"at now is due", {due_job("q", {}, 200), due_job("q", {}, 201)}, {{Key({}, "q"), {200, 201}}}},
      {"one job due", {due_job("q", "a", 150)}, {{Key("a", "q"), {150}}}},
      {"one job later", {due_job("q", {}, 900)}, {{Key({}, "q"), {900}}}},
  };
  for (const auto& c : cases) {
    const auto got = collect_due_times(c.jobs, 200);
    EXPECT_EQ(got, c.want) << c.name;
    // Keys compare as pairs, and an absent optional orders below any value, so the default
    // namespace comes first.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }))
        << c.name;
  }
  // The lower bound of "later" saturates: a now at the top has nothing later.
  const auto top = collect_due_times({due_job("q", {}, INT64_MAX)}, INT64_MAX);
  EXPECT_EQ(top.at(Key({}, "q")), std::vector<int64_t>{INT64_MAX});
}

// An origin needs both members present and both strings; their order and any extra members do not
// matter. A missing or numeric member, an array, text that is not JSON, or absent notes give
// nullopt. The case with a NUL and more text after a valid object shows that the notes are read to
// their full length, not to the first NUL.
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
