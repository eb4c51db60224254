// Job reads on a SQLite file where SQLite alone can stage the case: tables
// dropped, status numbers no enqueue writes, a pool without a free
// connection. The read behaviours are in the conformance suite
// (core/storage/conformance).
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

TEST_F(SqliteReadsTest, NamespaceMissSendsNoDependencyQuery) {
  exec("DROP TABLE job_dependencies");
  auto scoped = store().get_dependents("ghost", "a");
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_TRUE(scoped->empty());
  auto unscoped = store().get_dependents("ghost", std::nullopt);
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().kind(), CoreError::Kind::Storage);
}

TEST_F(SqliteReadsTest, UnknownStatusNumbersCountNowhereButKeepTheirQueue) {
  live(job("1", JobStatus::Pending, "q1", "a"));
  live(job("weird", JobStatus::Pending, "odd", "a"));
  exec("UPDATE jobs SET status = 77 WHERE id = 'weird'");
  auto s = store().stats(std::nullopt);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (StatusCounts{1, 0, 0, 0, 0, 0}));
  auto all = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, StatusCounts>{{"q1", {1, 0, 0, 0, 0, 0}}, {"odd", {}}}));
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
