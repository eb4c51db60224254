// Job listings on a SQLite file where SQLite alone can stage the case:
// tables dropped, status numbers no enqueue writes. The listing behaviours
// are in the conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/migrations/test_support.h"
#include "core/storage/storage.h"
#include "core/testing/job_fixtures.h"

namespace tarvon {
namespace {

using testing::exec_sql;
using testing::insert_archived_job;
using testing::insert_live_job;
using testing::sample_job;
using testing_support::TempDir;
using OptNs = std::optional<std::string>;
using Jobs = std::vector<Job>;

// Everything but pending and running counts as archived. Both the table a fixture job goes to and
// whether it gets a completion time depend on this.
bool archived_status(JobStatus s) { return s != JobStatus::Pending && s != JobStatus::Running; }

std::vector<std::string> ids(const Jobs& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

class SqliteListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStorage::open(dir_.file("listing.db"), 4, true);
    ASSERT_TRUE(opened) << opened.error().message();
    sqlite_.emplace(std::move(*opened));
    store_.emplace(sqlite_front(*sqlite_));
  }

  const Storage& store() const { return *store_; }
  const SqliteStorage& db() const { return *sqlite_; }

  // Stores the job in the table its status belongs to.
  void add(const Job& j) {
    // Routes by status, so a test that needs a job in the table its status does not belong to has
    // to use add_live instead.
    auto r = archived_status(j.status) ? insert_archived_job(db(), j) : insert_live_job(db(), j);
    ASSERT_TRUE(r) << j.id << ": " << r.error().message();
  }
  void add_live(const Job& j) {
    ASSERT_TRUE(insert_live_job(db(), j)) << j.id;
  }
  void exec(const std::string& sql) {
    auto r = exec_sql(db(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  Jobs page(const JobFilters& f, int64_t limit, int64_t offset) {
    auto r = store().list_jobs_filtered(f, limit, offset);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // an empty page returned. Tests that expect an error call the store directly.
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Jobs{});
  }
  Jobs after(const JobFilters& f, int64_t limit, const std::optional<JobCursor>& cursor) {
    auto r = store().list_jobs_filtered_after(f, limit, cursor);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Jobs{});
  }


 private:
  // Members are destroyed in reverse order, so the directory, declared first, outlives the storage
  // objects that work on the file inside it.
  TempDir dir_;
  std::optional<SqliteStorage> sqlite_;
  std::optional<Storage> store_;
};

Job make(const std::string& id, int64_t created_at, JobStatus status) {
  Job j = sample_job(id, created_at);
  j.status = status;
  // Completion comes 10 ms after creation, so archived fixtures sort the same way by either time.
  if (archived_status(status)) j.completed_at = created_at + 10;
  return j;
}

TEST_F(SqliteListingTest, StatusFilterReadsOnlyTheTableThatHoldsIt) {
  // A complete job still in jobs (not archived yet) is not listed as complete.
  add_live(make("live-complete", 10, JobStatus::Complete));
  add(make("archived-complete", 20, JobStatus::Complete));
  add(make("pending", 30, JobStatus::Pending));
  JobFilters complete;
  complete.status = JobStatus::Complete;
  EXPECT_EQ(ids(page(complete, 10, 0)), std::vector<std::string>{"archived-complete"});
  EXPECT_EQ(ids(after(complete, 10, std::nullopt)), std::vector<std::string>{"archived-complete"});

  // With the archive gone, a query touching it would fail. The pending and running listings still
  // succeeding proves that they read jobs alone.
  exec("DROP TABLE archived_jobs");
  JobFilters pending;
  pending.status = JobStatus::Pending;
  EXPECT_EQ(ids(page(pending, 10, 0)), std::vector<std::string>{"pending"});
  EXPECT_EQ(ids(after(pending, 10, std::nullopt)), std::vector<std::string>{"pending"});
  JobFilters running;
  running.status = JobStatus::Running;
  EXPECT_TRUE(page(running, 10, 0).empty());
  // Without a status filter both tables are needed, so the missing archive now surfaces as a
  // storage error and not as a shorter page.
  auto both = store().list_jobs_filtered({}, 10, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), CoreError::Kind::Storage);
}

TEST_F(SqliteListingTest, FirstPageFailureStopsTheMergedListing) {
  // The archive still holds a row that could be listed. The call must fail all the same, since a
  // page with only "a" would look complete while the live jobs are missing.
  add(make("a", 1, JobStatus::Complete));
  exec("DROP TABLE jobs");
  auto r = store().list_jobs_filtered_after({}, 5, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(r.error().message().find("jobs"), std::string::npos);
}

TEST_F(SqliteListingTest, KeysetLimitBelowOneSendsNoQuery) {
  // With both tables dropped a query could only fail. An empty success therefore shows that the
  // limit is checked before anything is sent, whether or not a cursor is given.
  exec("DROP TABLE jobs");
  exec("DROP TABLE archived_jobs");
  for (int64_t limit : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    auto r = store().list_jobs_filtered_after({}, limit, JobCursor{5, "x"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    auto a = store().list_archived_after(limit, std::nullopt, std::nullopt);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->empty());
  }
}

TEST_F(SqliteListingTest, UnknownStatusNumbersListAsPending) {
  add(make("live", 2, JobStatus::Running));
  add(make("archived", 1, JobStatus::Dead));
  // Written by SQL because the JobStatus values used elsewhere cannot stage these numbers. A row
  // with an unknown number must stay listed and not fail the whole page.
  exec("UPDATE jobs SET status = 9");
  exec("UPDATE archived_jobs SET status = 6");
  // Offset and keyset paging are checked alike, and each merges one row from jobs with one from
  // archived_jobs.
  for (const Jobs& listed : {page({}, 10, 0), after({}, 10, std::nullopt)}) {
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].status, JobStatus::Pending);
    EXPECT_EQ(listed[1].status, JobStatus::Pending);
  }
  // The archive-only listing maps the number the same way, so a row from the archive can read as
  // pending here.
  auto archive = store().list_archived(10, 0, std::nullopt);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_EQ(archive->front().status, JobStatus::Pending);
}

}  // namespace
}  // namespace tarvon
