// Plain and batch enqueue on a real SQLite file, through the Storage front.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/build_job.h"
#include "core/storage/sql/insert_rows.h"
#include "core/storage/storage.h"
#include "core/testing/enqueue_store.h"

namespace tarvon {
namespace {

using testing::EnqueueStore;
using testing::request;

// The display of a refused dependency names it once.
std::string refused(const std::string& id) {
  return "dependency not found: job " + id + " is missing, dead or cancelled";
}

EnqueueRequest depending(std::vector<std::string> deps, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.depends_on = std::move(deps);
  return r;
}

TEST(SqliteEnqueueTest, PlainEnqueueStoresOneRowWithoutDependencies) {
  EnqueueStore s;
  EnqueueRequest r = request();
  r.metadata = R"({"a":1})";
  r.priority = 7;
  auto out = s.storage().enqueue({r});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  const Job& j = out->front();
  EXPECT_EQ(j.id.size(), 36u);
  EXPECT_FALSE(j.has_deps);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(s.count("jobs"), 1);
  EXPECT_EQ(s.count("job_dependencies"), 0);
  EXPECT_EQ(s.count("jobs", "id = '" + j.id + "' AND priority = 7 AND has_deps = 0 AND metadata = '{\"a\":1}'"), 1);
  EXPECT_EQ(s.query_text("SELECT started_at FROM jobs"), std::nullopt);
}

TEST(SqliteEnqueueTest, TopicNotesFillTheOriginColumnsOnlyWithBothKeys) {
  EnqueueStore s;
  EnqueueRequest both = request();
  both.notes = R"({"topic":"t","subscription":"s"})";
  EnqueueRequest one = request();
  one.notes = R"({"topic":"t"})";
  auto a = s.storage().enqueue({both});
  auto b = s.storage().enqueue({one});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.query_text("SELECT topic || '/' || subscription_name FROM jobs WHERE id = '" + a->front().id + "'"),
            "t/s");
  EXPECT_EQ(s.count("jobs", "id = '" + b->front().id + "' AND topic IS NULL AND subscription_name IS NULL"), 1);
}

struct DependencyCase {
  const char* name;
  const char* table;
  int status;
  std::optional<std::string> dep_ns;
  std::optional<std::string> job_ns;
  bool accepted;
};

class DependencyTest : public ::testing::TestWithParam<DependencyCase> {};

TEST_P(DependencyTest, LiveSameNamespaceOrArchivedCompleteOnly) {
  const DependencyCase& c = GetParam();
  EnqueueStore s;
  s.put_job(c.table, "dep", c.status, c.dep_ns);
  const int64_t jobs_before = s.count("jobs");
  auto out = s.storage().enqueue({depending({"dep"}, c.job_ns)});
  if (c.accepted) {
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->front().has_deps);
    EXPECT_EQ(s.count("job_dependencies", "job_id = '" + out->front().id + "' AND depends_on_job_id = 'dep'"), 1);
  } else {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::DependencyNotFound);
    EXPECT_EQ(out.error().message(), refused("dep"));
    EXPECT_EQ(s.count("jobs"), jobs_before);
    EXPECT_EQ(s.count("job_dependencies"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DependencyTest,
    ::testing::Values(DependencyCase{"pending", "jobs", 0, std::nullopt, std::nullopt, true},
                      DependencyCase{"running", "jobs", 1, std::nullopt, std::nullopt, true},
                      DependencyCase{"complete_live", "jobs", 2, std::nullopt, std::nullopt, true},
                      DependencyCase{"failed_live", "jobs", 3, std::nullopt, std::nullopt, true},
                      DependencyCase{"dead", "jobs", 4, std::nullopt, std::nullopt, false},
                      DependencyCase{"cancelled", "jobs", 5, std::nullopt, std::nullopt, false},
                      DependencyCase{"same_ns", "jobs", 0, "acme", "acme", true},
                      DependencyCase{"other_ns", "jobs", 0, "acme", "beta", false},
                      DependencyCase{"dep_has_ns", "jobs", 0, "acme", std::nullopt, false},
                      DependencyCase{"job_has_ns", "jobs", 0, std::nullopt, "acme", false},
                      DependencyCase{"archived_complete", "archived_jobs", 2, std::nullopt, std::nullopt, true},
                      DependencyCase{"archived_failed", "archived_jobs", 3, std::nullopt, std::nullopt, false},
                      DependencyCase{"archived_dead", "archived_jobs", 4, std::nullopt, std::nullopt, false},
                      DependencyCase{"archived_cancelled", "archived_jobs", 5, std::nullopt, std::nullopt, false},
                      DependencyCase{"archived_other_ns", "archived_jobs", 2, "acme", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqliteEnqueueTest, MissingDependencyIsRefused) {
  EnqueueStore s;
  auto out = s.storage().enqueue({depending({"nowhere"})});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), refused("nowhere"));
  EXPECT_EQ(s.count("jobs"), 0);
}

TEST(SqliteEnqueueTest, TwoDependenciesGiveTwoRowsWithDistinctIdsInOrder) {
  EnqueueStore s;
  s.put_job("jobs", "a", 0);
  s.put_job("archived_jobs", "b", 2);
  auto out = s.storage().enqueue({depending({"b", "a"})});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(s.count("job_dependencies"), 2);
  EXPECT_EQ(s.query_int("SELECT count(DISTINCT id) FROM job_dependencies WHERE length(id) = 36"), 2);
  // Rows are written in dependency order, so their time-ordered ids sort that way.
  EXPECT_EQ(s.query_text("SELECT group_concat(depends_on_job_id, ',') FROM (SELECT depends_on_job_id FROM "
                         "job_dependencies ORDER BY id)"),
            "b,a");
}

TEST(SqliteEnqueueTest, BatchReturnsJobsInOrderAndAcceptsForwardDependencies) {
  EnqueueStore s;
  std::vector<EnqueueRequest> rs = {request("one"), request("two"), request("three")};
  auto ids = s.storage().enqueue_batch(rs);
  ASSERT_TRUE(ids);
  // Job ids are unknown before the call, so a forward reference is built
  // through the transaction body with jobs of known ids.
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(build_job_with(request(), "job-" + std::to_string(i), 1));
  const std::vector<std::vector<std::string>> deps = {{"job-2"}, {}, {"job-0"}};
  const std::vector<std::optional<TopicOrigin>> origins(3);
  auto out = s.sqlite().with_immediate_transaction(
      [&](PooledConn& c) { return SqliteStorage::enqueue_batch_tx(c, jobs, deps, origins); });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(s.count("job_dependencies"), 2);
  EXPECT_EQ((*ids)[0].task_name, "one");
  EXPECT_EQ((*ids)[2].task_name, "three");
}

TEST(SqliteEnqueueTest, BatchDependencyOnAnotherNamespacesBatchJobStoresNothing) {
  EnqueueStore s;
  std::vector<Job> jobs = {build_job_with(request("a", "acme"), "a", 1), build_job_with(request("b", "beta"), "b", 1)};
  const std::vector<std::vector<std::string>> deps = {{}, {"a"}};
  const std::vector<std::optional<TopicOrigin>> origins(2);
  auto out = s.sqlite().with_immediate_transaction(
      [&](PooledConn& c) { return SqliteStorage::enqueue_batch_tx(c, jobs, deps, origins); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), refused("a"));
  EXPECT_EQ(s.count("jobs"), 0);
}

TEST(SqliteEnqueueTest, BatchWithOneRefusedDependencyStoresNothing) {
  EnqueueStore s;
  s.put_job("jobs", "dead", 4);
  auto out = s.storage().enqueue_batch({request(), request(), depending({"dead"})});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), refused("dead"));
  EXPECT_EQ(s.count("jobs"), 1);  // only the dead job set up above
}

TEST(SqliteEnqueueTest, BatchOf120WritesEveryRowAndAFailureInTheThirdGroupLeavesNothing) {
  EnqueueStore s;
  std::vector<EnqueueRequest> rs(120, request());
  auto out = s.storage().enqueue_batch(rs);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 120u);
  EXPECT_EQ(s.count("jobs"), 120);

  EnqueueStore t;
  std::vector<Job> jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(build_job_with(request(), "j" + std::to_string(i), 1));
  jobs[110].id = "j5";  // a duplicate primary key in the third group of 50
  const std::vector<std::vector<std::string>> deps(120);
  const std::vector<std::optional<TopicOrigin>> origins(120);
  auto failed = t.sqlite().with_immediate_transaction(
      [&](PooledConn& c) { return SqliteStorage::enqueue_batch_tx(c, jobs, deps, origins); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(t.count("jobs"), 0);
}

TEST(SqliteEnqueueTest, SingleJobFrontsTakeExactlyOneRequest) {
  EnqueueStore s;
  EXPECT_FALSE(s.storage().enqueue({}));
  EXPECT_FALSE(s.storage().enqueue({request(), request()}));
  EXPECT_FALSE(s.storage().enqueue_unique({}));
  EXPECT_FALSE(s.storage().enqueue_debounced(DebounceOptions{1000, 1000, std::nullopt, false}, {}));
  EXPECT_EQ(s.count("jobs"), 0);
}

}  // namespace
}  // namespace tarvon
