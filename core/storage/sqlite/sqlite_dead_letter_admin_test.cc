// Dead-letter administration on a real SQLite file: two processes, each
// with its own store on the file, retrying the same entries at once. The
// administration behaviours are in the conformance suite.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/migrations/test_support.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

using OptText = std::optional<std::string>;

class DeadLetterAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStorage::open(path(), 8, true);
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }
  std::string path() const { return dir_.file("dlq.db"); }
  Storage front() const { return sqlite_front(*store_); }

  void exec(const std::string& sql) const {
    auto r = store_->with_connection([&](PooledConn& c) { return c.conn.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  void entry(const std::string& id, int64_t failed_at, const OptText& ns = std::nullopt,
             const std::string& extra_cols = "", const std::string& extra_vals = "") const {
    exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
         "priority, max_retries, timeout_ms, namespace, dlq_retry_count, shed" + extra_cols + ") VALUES ('" + id +
         "', 'orig-" + id + "', 'mail', 'send', X'0102', 'boom', 3, " + std::to_string(failed_at) + ", 7, 4, 900, " +
         (ns ? "'" + *ns + "'" : "NULL") + ", 0, 0" + extra_vals + ")");
  }
  Job job(const std::string& id) const {
    auto j = front().get_job(id, std::nullopt);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : Job{};
  }

  testing_support::TempDir dir_;
  std::optional<SqliteStorage> store_;
};

// Two processes retry the same 40 entries at the same moment: each entry
// becomes exactly one job, and the loser of each race is told not found.
TEST_F(DeadLetterAdminTest, ConcurrentRetriesFromTwoProcessesCreateOneJobPerEntry) {
  constexpr int kEntries = 40;
  for (int i = 0; i < kEntries; ++i) entry("c" + std::to_string(i), 1000 + i);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      // Both children open their own store, then wait for the same signal.
      auto own = SqliteStorage::open(path(), 2, false);
      if (!own || read(go[0], &byte, 1) != 1) _exit(90);
      int won = 0;
      for (int i = 0; i < kEntries; ++i) {
        auto r = own->retry_dead("c" + std::to_string(i), std::nullopt);
        if (r) {
          ++won;
        } else if (r.error().kind() != CoreError::Kind::JobNotFound) {
          std::fprintf(stderr, "retry failed: %s\n", r.error().message().c_str());
          _exit(91);  // a lock error or anything else: the race was not settled cleanly
        }
      }
      _exit(won);
    }
    close(report[0]);
    close(report[1]);
    children.push_back(pid);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);
  int total = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int won = WEXITSTATUS(status);
    ASSERT_LE(won, kEntries) << "child failed with " << won;
    total += won;
  }
  EXPECT_EQ(total, kEntries);
  auto counts = front().count_queue_jobs(std::nullopt, JobStatus::Pending);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, kEntries);
  auto left = front().dead_letters(100, 0, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace tarvon
