// Plain and batch enqueue on a real SQLite file: the rows as SQLite keeps
// them and the batch body with jobs of known ids. The store behaviours are
// in the conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/build_job.h"
#include "core/sql/insert_rows.h"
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
      [&](PooledConn& c) { return SqlStore::enqueue_batch_tx(c, jobs, deps, origins); });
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
      [&](PooledConn& c) { return SqlStore::enqueue_batch_tx(c, jobs, deps, origins); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), refused("a"));
  EXPECT_EQ(s.count("jobs"), 0);
}

// The rows go in savepoint groups of 50; a failure in the third group
// rolls the whole batch back.
TEST(SqliteEnqueueTest, BatchOf120FailingInTheThirdGroupLeavesNothing) {
  EnqueueStore t;
  std::vector<Job> jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(build_job_with(request(), "j" + std::to_string(i), 1));
  jobs[110].id = "j5";  // a duplicate primary key in the third group of 50
  const std::vector<std::vector<std::string>> deps(120);
  const std::vector<std::optional<TopicOrigin>> origins(120);
  auto failed = t.sqlite().with_immediate_transaction(
      [&](PooledConn& c) { return SqlStore::enqueue_batch_tx(c, jobs, deps, origins); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(t.count("jobs"), 0);
}

}  // namespace
}  // namespace tarvon
