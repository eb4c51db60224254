// Dead-lettering on a real SQLite file: the columns of the entry, the
// cascade under SQLite's bind limit and faults staged by triggers. The
// store behaviours are in the conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;
using testing::running_job;

std::vector<std::string> sorted_ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Job> dead_letter(const RunStore& s, const std::string& id, const std::string& error = "boom",
                             const std::optional<std::string>& metadata = std::nullopt, bool shed = false) {
  const auto job = s.live(id);
  EXPECT_TRUE(job) << id;
  auto r = s.store().move_to_dead_letter(job.value_or(Job{}), error, metadata, shed);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<Job>{});
}

// A pending job waiting on `deps`.
void waiting(const RunStore& s, const std::string& id, std::vector<std::string> deps) {
  Job j = pending_job(id);
  j.has_deps = true;
  s.insert(j);
  for (const auto& d : deps) s.depend(id, d);
}

TEST(SqliteDeadLetter, EntryCarriesTheJobAndItsLineage) {
  RunStore s;
  Job job = running_job("a", 100, 2);
  job.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"first"})";
  job.notes = R"({"topic":"orders","subscription":"billing"})";
  job.ns = "n";
  job.enqueued_by = "svc";
  s.insert(job);
  s.claim_row("a", "w", 1, 5);
  EXPECT_TRUE(dead_letter(s, "a", "gave up").empty());
  EXPECT_FALSE(s.live("a"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 0);
  const Job archived = *s.archived("a");
  EXPECT_EQ(archived.status, JobStatus::Dead);
  EXPECT_EQ(archived.error, "gave up");
  EXPECT_TRUE(archived.completed_at);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = 'a' AND error = 'gave up' AND "
                    "retry_count = 2 AND dlq_retry_count = 2 AND origin_job_id = 'first' AND topic = 'orders' AND "
                    "subscription_name = 'billing' AND shed = 0 AND namespace = 'n' AND enqueued_by = 'svc' AND "
                    "job_metadata IS NULL AND length(id) = 36"),
            1);
  EXPECT_EQ(s.text("SELECT metadata FROM dead_letter"), job.metadata);
  EXPECT_EQ(s.text("SELECT notes FROM dead_letter"), job.notes);
  EXPECT_EQ(s.text("SELECT hex(payload) FROM dead_letter"), "0102");
}

TEST(SqliteDeadLetter, RetryCounterOnlyFromAnIntegerAndReplacedMetadataKeepsTheJobs) {
  RunStore s;
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"__dlq_retry_count":2})", 2}, {R"({"__dlq_retry_count":2.5})", 0}, {R"({"__dlq_retry_count":"2"})", 0},
      {R"({"other":1})", 0},             {"not json", 0}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "j" + std::to_string(i);
    Job job = running_job(id);
    job.metadata = cases[i].first;
    s.insert(job);
    dead_letter(s, id, "e", std::string(R"({"shed":"rate_limit"})"), true);
    EXPECT_EQ(s.count("SELECT dlq_retry_count FROM dead_letter WHERE original_job_id = '" + id + "'"),
              cases[i].second)
        << cases[i].first;
    EXPECT_EQ(s.text("SELECT metadata FROM dead_letter WHERE original_job_id = '" + id + "'"),
              R"({"shed":"rate_limit"})");
    EXPECT_EQ(s.text("SELECT job_metadata FROM dead_letter WHERE original_job_id = '" + id + "'"), cases[i].first);
    EXPECT_EQ(s.count("SELECT shed FROM dead_letter WHERE original_job_id = '" + id + "'"), 1);
  }
}

TEST(SqliteDeadLetter, CascadeOverAThousandDependents) {
  RunStore s(1);
  s.insert(running_job("root"));
  for (int i = 0; i < 1000; ++i) waiting(s, "d" + std::to_string(i), {"root"});
  s.limit_binds_to_999();  // one IN list of 1,000 ids would now fail
  const std::vector<Job> cancelled = dead_letter(s, "root");
  EXPECT_EQ(cancelled.size(), 1000u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archived_jobs WHERE error = 'dependency failed: root'"), 1000);
}

TEST(SqliteDeadLetter, AFailingCascadeLeavesNothingHalfDone) {
  RunStore s;
  s.insert(running_job("A"));
  waiting(s, "B", {"A"});
  s.exec(
      "CREATE TRIGGER refuse_cascade BEFORE INSERT ON archived_jobs WHEN NEW.id = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'cascade refused'); END");
  auto r = s.store().move_to_dead_letter(*s.live("A"), "boom", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cascade refused"), std::string::npos);
  // The move and the cascade are one transaction: neither happened, so the
  // caller can try again and B is not left waiting behind a dead job.
  EXPECT_EQ(s.live("A")->status, JobStatus::Running);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM dead_letter"), 0);
  EXPECT_EQ(s.live("B")->status, JobStatus::Pending);
  s.exec("DROP TRIGGER refuse_cascade");
  EXPECT_EQ(sorted_ids(dead_letter(s, "A")), (std::vector<std::string>{"B"}));
}

TEST(SqliteDeadLetter, ShedJobsAreWrittenAndDeadLetteredTogether) {
  RunStore s;
  Job shed = pending_job("s1");
  shed.status = JobStatus::Dead;
  shed.error = "namespace quota exceeded";
  shed.unique_key = "u";
  shed.debounce_key = "d";
  ASSERT_TRUE(s.store().record_shed_jobs({shed}, R"({"shed":"quota"})"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = 's1' AND shed = 1 AND "
                    "error = 'namespace quota exceeded'"),
            1);
  EXPECT_EQ(s.text("SELECT metadata FROM dead_letter"), R"({"shed":"quota"})");
  const Job archived = *s.archived("s1");
  EXPECT_EQ(archived.status, JobStatus::Dead);
  EXPECT_FALSE(archived.unique_key);

  Job clash = shed;
  clash.id = "s3";
  Job again = shed;  // s1 is archived already: recording it again fails and takes s3 with it
  auto failed = s.store().record_shed_jobs({clash, again}, "{}");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(s.archived("s3"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM dead_letter"), 1);

  Job no_reason = pending_job("s2");
  auto r = s.store().record_shed_jobs({shed, no_reason}, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shed job s2 carries no dead-letter reason");
}

}  // namespace
}  // namespace tarvon
