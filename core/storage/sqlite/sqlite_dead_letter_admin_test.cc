// Dead-letter administration on a real SQLite file, through the storage
// front: listings, the retry with its metadata, deletions, and two
// processes retrying the same entries at once.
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

std::vector<std::string> ids_of(const std::vector<DeadJobSummary>& page) {
  std::vector<std::string> out;
  for (const DeadJobSummary& e : page) out.push_back(e.id);
  return out;
}

TEST_F(DeadLetterAdminTest, KeysetPagesCoverEqualTimestampsWithoutGapsOrRepeats) {
  for (int i = 0; i < 7; ++i) entry("e" + std::to_string(i), 1000);
  entry("newest", 2000);
  entry("oldest", 500);
  entry("elsewhere", 1000, std::string("acme"));
  std::vector<std::string> seen;
  std::optional<DeadLetterCursor> cursor;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = front().dead_letters_after(std::string("mail"), std::string("send"), 2, cursor, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    for (const DeadJobSummary& e : *page) {
      EXPECT_TRUE(e.payload.empty());  // listings carry no payload
      seen.push_back(e.id);
    }
    cursor = DeadLetterCursor{page->back().failed_at, page->back().id};
  }
  const std::vector<std::string> expected = {"newest", "elsewhere", "e6", "e5", "e4", "e3",
                                             "e2",     "e1",        "e0", "oldest"};
  EXPECT_EQ(seen, expected);
  auto acme = front().dead_letters_after(std::nullopt, std::nullopt, 10, std::nullopt, std::string("acme"));
  ASSERT_TRUE(acme);
  EXPECT_EQ(ids_of(*acme), std::vector<std::string>{"elsewhere"});
  auto empty = front().dead_letters_after(std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto offset_page = front().dead_letters(3, 1, std::nullopt);
  ASSERT_TRUE(offset_page);
  EXPECT_EQ(offset_page->size(), 3u);
  auto by_task = front().dead_letters_by_task("send", 100, -4, std::string("acme"));
  ASSERT_TRUE(by_task);
  EXPECT_EQ(ids_of(*by_task), std::vector<std::string>{"elsewhere"});
}

TEST_F(DeadLetterAdminTest, RetryBuildsTheJobWithItsLineageAndASecondRetryFindsNothing) {
  entry("d1", 1000, std::nullopt, ", job_metadata, notes, result_ttl_ms, enqueued_by",
        ", '{\"a\":1}', '{\"n\":2}', 60000, 'ops'");
  auto id = front().retry_dead("d1", std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  const Job j = job(*id);
  EXPECT_EQ(j.metadata.value_or(""), R"({"__dlq_retry_count":1,"__origin_job_id":"orig-d1","a":1})");
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 0);
  EXPECT_EQ(j.queue, "mail");
  EXPECT_EQ(j.task_name, "send");
  EXPECT_EQ(j.payload, std::string("\x01\x02", 2));
  EXPECT_EQ(j.priority, 7);
  EXPECT_EQ(j.max_retries, 4);
  EXPECT_EQ(j.timeout_ms, 900);
  EXPECT_EQ(j.result_ttl_ms, std::optional<int64_t>(60000));
  EXPECT_EQ(j.notes.value_or(""), R"({"n":2})");
  EXPECT_EQ(j.enqueued_by.value_or(""), "ops");
  EXPECT_FALSE(j.error.has_value());

  auto again = front().retry_dead("d1", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);

  // Dead-lettered again and retried: the counter grows, the origin stays.
  auto moved = front().move_to_dead_letter(j, "boom again", std::nullopt, false);
  ASSERT_TRUE(moved) << moved.error().message();
  auto listed = front().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto second = front().retry_dead(listed->front().id, std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  const nlohmann::json meta = nlohmann::json::parse(job(*second).metadata.value_or("{}"));
  EXPECT_EQ(meta["__dlq_retry_count"], 2);
  EXPECT_EQ(meta["__origin_job_id"], "orig-d1");
}

TEST_F(DeadLetterAdminTest, RetryOutsideTheEntrysNamespaceFindsNothingAndLeavesIt) {
  entry("scoped", 1000, std::string("acme"));
  entry("unscoped", 1000);
  for (const auto& [id, ns] : std::vector<std::pair<std::string, OptText>>{
           {"scoped", std::string("beta")}, {"unscoped", std::string("acme")}, {"missing", std::nullopt}}) {
    auto r = front().retry_dead(id, ns);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::JobNotFound);
    EXPECT_EQ(r.error().message(), "job not found: " + id);
  }
  auto left = front().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u);
  auto ok = front().retry_dead("scoped", std::string("acme"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(job(*ok).ns, std::optional<std::string>("acme"));
  // Unparsable stored metadata starts the job from an empty object.
  exec("UPDATE dead_letter SET metadata = 'not json' WHERE id = 'unscoped'");
  auto fresh = front().retry_dead("unscoped", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(job(*fresh).metadata.value_or(""), R"({"__dlq_retry_count":1,"__origin_job_id":"orig-unscoped"})");
}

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

TEST_F(DeadLetterAdminTest, DeleteTwicePurgeByTaskAndPurgeByAge) {
  entry("x", 1000);
  entry("y", 1000, std::string("acme"));
  auto first = front().delete_dead("x", std::nullopt);
  auto second = front().delete_dead("x", std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  auto wrong_ns = front().delete_dead("y", std::string("beta"));
  ASSERT_TRUE(wrong_ns);
  EXPECT_FALSE(*wrong_ns);

  auto by_task = front().purge_dead_by_task("send", std::string("beta"));
  ASSERT_TRUE(by_task);
  EXPECT_EQ(*by_task, 0u);

  for (int i = 0; i < 1200; ++i) entry("old" + std::to_string(i), 100, std::string("acme"));
  entry("edge", 5000, std::string("acme"));
  entry("other-ns", 100, std::string("beta"));
  auto aged = front().purge_dead(5000, std::string("acme"));
  ASSERT_TRUE(aged);
  EXPECT_EQ(*aged, 1201u);  // y and the 1200 old ones; the edge entry stays
  auto left = front().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_EQ(ids_of(*left), (std::vector<std::string>{"edge", "other-ns"}));
  auto all_ns = front().purge_dead(5001, std::nullopt);
  ASSERT_TRUE(all_ns);
  EXPECT_EQ(*all_ns, 2u);
}

TEST_F(DeadLetterAdminTest, AutoRetryListsOnlyDueUnshedEntriesUnderTheMaximum) {
  entry("due", 1000);
  entry("late", 9000);
  entry("shed", 1000, std::nullopt, ", origin_job_id", ", 'x'");
  exec("UPDATE dead_letter SET shed = 1 WHERE id = 'shed'");
  entry("spent", 1000);
  exec("UPDATE dead_letter SET dlq_retry_count = 3 WHERE id = 'spent'");
  entry("scoped", 1000, std::string("acme"));
  auto due = front().list_dead_for_auto_retry(5000, 3, std::nullopt, {"mail"}, 50);
  ASSERT_TRUE(due);
  EXPECT_EQ(ids_of(*due), std::vector<std::string>{"due"});
  auto other_queue = front().list_dead_for_auto_retry(5000, 3, std::nullopt, {"sms"}, 50);
  ASSERT_TRUE(other_queue);
  EXPECT_TRUE(other_queue->empty());
}

}  // namespace
}  // namespace tarvon
