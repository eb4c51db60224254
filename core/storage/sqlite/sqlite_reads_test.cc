// Job reads, dependencies, error history and statistics on a SQLite file,
// through the Storage front.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/test_support.h"
#include "core/storage/storage.h"
#include "core/testing/job_fixtures.h"

namespace tarvon {
namespace {

using testing::exec_sql;
using testing::insert_archived_job;
using testing::insert_dependency;
using testing::insert_job_error;
using testing::insert_live_job;
using testing::sample_job;
using testing_support::TempDir;
using OptNs = std::optional<std::string>;

class SqliteReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStorage::open(dir_.file("reads.db"), 4, true);
    ASSERT_TRUE(opened) << opened.error().message();
    sqlite_.emplace(std::move(*opened));
    store_.emplace(sqlite_front(*sqlite_));
  }

  const Storage& store() const { return *store_; }
  const SqliteStorage& db() const { return *sqlite_; }

  void live(const Job& j) { ASSERT_TRUE(insert_live_job(db(), j)) << j.id; }
  void archived(const Job& j) { ASSERT_TRUE(insert_archived_job(db(), j)) << j.id; }
  void exec(const std::string& sql) {
    auto r = exec_sql(db(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  Job job(const std::string& id, JobStatus status = JobStatus::Pending, const std::string& queue = "default",
          OptNs ns = std::nullopt) {
    Job j = sample_job(id, 1000);
    j.status = status;
    j.queue = queue;
    j.ns = std::move(ns);
    return j;
  }

  std::optional<Job> get(const std::string& id, const OptNs& ns = std::nullopt) {
    auto r = store().get_job(id, ns);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  TempDir dir_;
  std::optional<SqliteStorage> sqlite_;
  std::optional<Storage> store_;
};

// Every field set, so a column read into the wrong field shows.
Job full_job(const std::string& id) {
  Job j = sample_job(id, 1700000000123);
  j.queue = "emails";
  j.task_name = "send";
  j.payload = std::string("\x00\xffpay", 5);
  j.status = JobStatus::Failed;
  j.priority = -7;
  j.scheduled_at = 1700000000456;
  j.started_at = 1700000000500;
  j.completed_at = 1700000000600;
  j.retry_count = 2;
  j.max_retries = 5;
  j.result = std::string("\x01res\x00", 5);
  j.error = "boom";
  j.timeout_ms = 12345;
  j.unique_key = "uk";
  j.progress = 42;
  j.metadata = R"({"m":1})";
  j.notes = R"({"n":2})";
  j.cancel_requested = true;
  j.expires_at = 1700000009999;
  j.result_ttl_ms = 60000;
  j.ns = "tenant";
  j.has_deps = true;
  j.debounce_key = "db";
  j.enqueued_by = "alice";
  return j;
}

TEST_F(SqliteReadsTest, MissingIdIsAbsentNotAnError) { EXPECT_EQ(get("nope"), std::nullopt); }

TEST_F(SqliteReadsTest, LiveJobReadsBackEveryField) {
  const Job j = full_job("live-1");
  live(j);
  EXPECT_EQ(get("live-1"), j);
}

TEST_F(SqliteReadsTest, ArchivedJobHasNoDepsFlagNorDebounceKey) {
  const Job j = full_job("arch-1");
  archived(j);
  Job expected = j;
  expected.has_deps = false;
  expected.debounce_key.reset();
  EXPECT_EQ(get("arch-1"), expected);
}

TEST_F(SqliteReadsTest, NamespaceRuleForLiveAndArchivedJobs) {
  live(job("live-a", JobStatus::Pending, "default", "a"));
  live(job("live-none"));
  archived(job("arch-a", JobStatus::Complete, "default", "a"));
  archived(job("arch-none", JobStatus::Complete));
  struct Case {
    std::string id;
    OptNs asked;
    bool found;
  };
  const Case cases[] = {
      {"live-a", std::nullopt, true},    {"live-a", "a", true},          {"live-a", "b", false},
      {"live-a", "A", false},            {"live-none", std::nullopt, true}, {"live-none", "a", false},
      {"live-none", "", false},          {"arch-a", std::nullopt, true}, {"arch-a", "a", true},
      {"arch-a", "b", false},            {"arch-none", std::nullopt, true}, {"arch-none", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.id, c.asked).has_value(), c.found) << c.id << " asked " << c.asked.value_or("<none>");
  }
}

TEST_F(SqliteReadsTest, LiveJobOutsideTheNamespaceHidesTheArchivedCopy) {
  live(job("twin", JobStatus::Running, "default", "a"));
  archived(job("twin", JobStatus::Complete, "default", "b"));
  EXPECT_EQ(get("twin", "b"), std::nullopt);
  auto any = get("twin");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, JobStatus::Running);
}

TEST_F(SqliteReadsTest, LiveRowIsReadWithoutTouchingTheArchive) {
  live(job("here"));
  exec("DROP TABLE archived_jobs");
  EXPECT_TRUE(get("here"));
  auto missing = store().get_job("elsewhere", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(missing.error().message().find("archived_jobs"), std::string::npos) << missing.error().message();
}

TEST_F(SqliteReadsTest, UnknownStatusNumberReadsAsPending) {
  live(job("odd-live", JobStatus::Running));
  archived(job("odd-arch", JobStatus::Dead));
  exec("UPDATE jobs SET status = 9");
  exec("UPDATE archived_jobs SET status = -1");
  EXPECT_EQ(get("odd-live")->status, JobStatus::Pending);
  EXPECT_EQ(get("odd-arch")->status, JobStatus::Pending);
}

TEST_F(SqliteReadsTest, DependenciesAndDependents) {
  live(job("child", JobStatus::Pending, "default", "a"));
  live(job("p1", JobStatus::Running, "default", "a"));
  archived(job("p2", JobStatus::Complete, "default", "a"));
  ASSERT_TRUE(insert_dependency(db(), "child", "p1"));
  ASSERT_TRUE(insert_dependency(db(), "child", "p2"));
  ASSERT_TRUE(insert_dependency(db(), "other", "p1"));

  auto deps = store().get_dependencies("child", std::nullopt);
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_EQ(sorted(*deps), (std::vector<std::string>{"p1", "p2"}));
  auto dependents = store().get_dependents("p1", "a");
  ASSERT_TRUE(dependents);
  EXPECT_EQ(sorted(*dependents), (std::vector<std::string>{"child", "other"}));
  // The namespace check finds the archived prerequisite too.
  auto of_archived = store().get_dependents("p2", "a");
  ASSERT_TRUE(of_archived);
  EXPECT_EQ(*of_archived, std::vector<std::string>{"child"});
}

TEST_F(SqliteReadsTest, DependencyReadsOutsideTheNamespaceAreEmpty) {
  live(job("child", JobStatus::Pending, "default", "a"));
  ASSERT_TRUE(insert_dependency(db(), "child", "p1"));
  // "other" does not exist: without a namespace its edges are read anyway,
  // with one the missing job means no rows.
  ASSERT_TRUE(insert_dependency(db(), "other", "p1"));
  for (const auto& [id, ns] : std::vector<std::pair<std::string, OptNs>>{{"child", "b"}, {"other", "a"}}) {
    auto deps = store().get_dependencies(id, ns);
    ASSERT_TRUE(deps);
    EXPECT_TRUE(deps->empty()) << id;
  }
  auto unscoped = store().get_dependencies("other", std::nullopt);
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(*unscoped, std::vector<std::string>{"p1"});
}

TEST_F(SqliteReadsTest, NamespaceMissSendsNoDependencyQuery) {
  exec("DROP TABLE job_dependencies");
  auto scoped = store().get_dependents("ghost", "a");
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_TRUE(scoped->empty());
  auto unscoped = store().get_dependents("ghost", std::nullopt);
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().kind(), CoreError::Kind::Storage);
}

TEST_F(SqliteReadsTest, ErrorHistoryInAttemptOrder) {
  archived(job("j", JobStatus::Dead, "default", "a"));
  const std::vector<JobError> written = {
      {"e3", "j", 3, "third", 3000}, {"e1", "j", 1, "first", 1000}, {"e2", "j", 2, "second", 2000},
      {"x1", "k", 1, "other job", 1500}};
  for (const JobError& e : written) ASSERT_TRUE(insert_job_error(db(), e));
  const std::vector<JobError> expected = {written[1], written[2], written[0]};
  for (const OptNs& ns : {OptNs{}, OptNs{"a"}}) {
    auto errors = store().get_job_errors("j", ns);
    ASSERT_TRUE(errors) << errors.error().message();
    EXPECT_EQ(*errors, expected);
  }
  auto elsewhere = store().get_job_errors("j", "b");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

TEST_F(SqliteReadsTest, StatsOnAnEmptyStoreAreZeros) {
  auto s = store().stats(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, StatusCounts{});
  auto q = store().stats_by_queue("default", "a");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, StatusCounts{});
  auto all = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(SqliteReadsTest, ArchivedCountsReplaceLiveCountsOfTheSameStatus) {
  int n = 0;
  auto add_live = [&](JobStatus s, int count) {
    for (int i = 0; i < count; ++i) live(job("l" + std::to_string(n++), s));
  };
  auto add_archived = [&](JobStatus s, int count) {
    for (int i = 0; i < count; ++i) archived(job("a" + std::to_string(n++), s));
  };
  add_live(JobStatus::Complete, 3);
  add_archived(JobStatus::Complete, 5);
  add_live(JobStatus::Pending, 2);
  add_live(JobStatus::Running, 1);
  add_live(JobStatus::Failed, 4);
  add_archived(JobStatus::Dead, 6);
  add_archived(JobStatus::Cancelled, 7);
  live(job("weird"));
  exec("UPDATE jobs SET status = 9 WHERE id = 'weird'");
  auto s = store().stats(std::nullopt);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (StatusCounts{2, 1, 5, 4, 6, 7}));
}

TEST_F(SqliteReadsTest, StatsByNamespaceAndQueue) {
  live(job("1", JobStatus::Pending, "q1", "a"));
  live(job("2", JobStatus::Pending, "q1", "b"));
  live(job("3", JobStatus::Running, "q2", "a"));
  live(job("4", JobStatus::Pending, "q1"));
  archived(job("5", JobStatus::Complete, "q1", "a"));
  archived(job("6", JobStatus::Complete, "q2", "b"));
  struct Case {
    OptNs queue;
    OptNs ns;
    StatusCounts expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {3, 1, 2, 0, 0, 0}},
      {std::nullopt, "a", {1, 1, 1, 0, 0, 0}},
      {std::nullopt, "zz", {}},
      {"q1", std::nullopt, {3, 0, 1, 0, 0, 0}},
      {"q1", "a", {1, 0, 1, 0, 0, 0}},
      {"q2", "b", {0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto got = c.queue ? store().stats_by_queue(*c.queue, c.ns) : store().stats(c.ns);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.queue.value_or("*") << "/" << c.ns.value_or("*");
  }
}

TEST_F(SqliteReadsTest, StatsAllQueues) {
  live(job("1", JobStatus::Pending, "q1", "a"));
  live(job("2", JobStatus::Complete, "q1", "a"));
  archived(job("3", JobStatus::Complete, "q1", "a"));
  archived(job("4", JobStatus::Complete, "q1", "a"));
  live(job("5", JobStatus::Running, "q2", "b"));
  live(job("6", JobStatus::Pending, "odd", "a"));
  exec("UPDATE jobs SET status = 77 WHERE id = '6'");

  auto all = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  const std::map<std::string, StatusCounts> expected = {
      {"q1", {1, 0, 2, 0, 0, 0}}, {"q2", {0, 1, 0, 0, 0, 0}}, {"odd", {}}};
  EXPECT_EQ(*all, expected);
  auto in_b = store().stats_all_queues("b");
  ASSERT_TRUE(in_b);
  EXPECT_EQ(*in_b, (std::map<std::string, StatusCounts>{{"q2", {0, 1, 0, 0, 0, 0}}}));
}

TEST_F(SqliteReadsTest, CountPendingByQueueCountsEveryNamespace) {
  live(job("1", JobStatus::Pending, "q", "a"));
  live(job("2", JobStatus::Pending, "q", "b"));
  live(job("3", JobStatus::Pending, "q"));
  live(job("4", JobStatus::Running, "q"));
  live(job("5", JobStatus::Pending, "other"));
  archived(job("6", JobStatus::Complete, "q"));
  auto n = store().count_pending_by_queue("q");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  auto none = store().count_pending_by_queue("nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

TEST(SqliteReadsPoolTest, NoFreeConnectionIsAPoolError) {
  testing_support::TempDir dir;
  SqlitePoolOptions options = SqliteStorage::pool_options(dir.file("pool.db"), 1);
  options.connection_timeout = std::chrono::milliseconds(50);
  auto opened = SqliteStorage::open_with(options, true);
  ASSERT_TRUE(opened) << opened.error().message();
  const Storage store = sqlite_front(*opened);
  auto held = opened->pool().get();
  ASSERT_TRUE(held);
  auto job = store.get_job("x", std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), CoreError::Kind::Pool);
  auto stats = store.stats(std::nullopt);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), CoreError::Kind::Pool);
  auto listed = store.list_jobs_filtered({}, 5, 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CoreError::Kind::Pool);
}

TEST(SqliteReadsPoolTest, FailedReadsGiveTheirConnectionBack) {
  testing_support::TempDir dir;
  SqlitePoolOptions options = SqliteStorage::pool_options(dir.file("pool.db"), 1);
  options.connection_timeout = std::chrono::milliseconds(200);
  auto opened = SqliteStorage::open_with(options, true);
  ASSERT_TRUE(opened) << opened.error().message();
  const Storage store = sqlite_front(*opened);
  ASSERT_TRUE(testing::exec_sql(*opened, "DROP TABLE job_errors"));
  ASSERT_TRUE(testing::exec_sql(*opened, "DROP TABLE archived_jobs"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(store.get_job_errors("x", std::nullopt));
    EXPECT_FALSE(store.get_job("x", std::nullopt));
    EXPECT_FALSE(store.stats(std::nullopt));
    EXPECT_FALSE(store.list_jobs_filtered({}, 5, 0));
    EXPECT_FALSE(store.list_archived_after(5, std::nullopt, std::nullopt));
  }
  auto pending = store.count_pending_by_queue("default");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0);
}

TEST(StatusCountsTest, SetsTheCountOfKnownStatusNumbersOnly) {
  StatusCounts c;
  for (int64_t s = -1; s <= 6; ++s) c.set(s, 10 + s);
  EXPECT_EQ(c, (StatusCounts{10, 11, 12, 13, 14, 15}));
  c.set(2, 1);
  EXPECT_EQ(c.completed, 1);
  c.set(INT64_MAX, 99);
  EXPECT_EQ(c, (StatusCounts{10, 11, 1, 13, 14, 15}));
}

}  // namespace
}  // namespace tarvon
