#include "core/storage/sqlite/sqlite_change_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "core/db/sqlite/sqlite_conn.h"
#include "core/testing/call_counter.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing_support::TempDir;

constexpr milliseconds kEventWait{10000};

// A database in WAL mode with one table, as the store leaves it.
SqliteConn open_wal(const std::string& path) {
  auto c = SqliteConn::open(path);
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (x)"));
  return std::move(*c);
}

// A database in WAL mode, a connection of the test's own on it, and a
// watch that counts its calls.
class SqliteChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch = SqliteChangeWatch::start(path, counter.callback());
    ASSERT_NE(watch, nullptr);
  }

  TempDir dir;
  const std::string path = dir.file("q.db");
  SqliteConn writer = open_wal(path);
  testing_support::CallCounter counter;
  std::unique_ptr<SqliteChangeWatch> watch;
};

TEST_F(SqliteChangeWatchTest, ACommitByAnotherProcessIsSeen) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = SqliteConn::open(path);
    _exit(c && c->exec("INSERT INTO t VALUES (1)") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(counter.wait_for(1, kEventWait));
}

TEST_F(SqliteChangeWatchTest, EveryCommitOfAnotherConnectionIsSeenAndOtherFilesAreNot) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(counter.wait_for(i + 1, kEventWait)) << "commit " << i;
  }
  const int after_commits = counter.calls();
  // A neighbour file changes and a reader reads: neither moves the data
  // version. A last commit then shows that the watch saw both events.
  std::ofstream(dir.file("other.log")) << "noise";
  ASSERT_TRUE(writer.exec("SELECT * FROM t"));
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (2)"));
  EXPECT_TRUE(counter.wait_for(after_commits + 1, kEventWait));
  EXPECT_EQ(counter.calls(), after_commits + 1);
}

TEST_F(SqliteChangeWatchTest, AMissingDatabaseGivesNoWatchAndStoppingIsPrompt) {
  EXPECT_EQ(SqliteChangeWatch::start(dir.file("absent.db"), [] {}), nullptr);
  watch.reset();  // joins the idle thread
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(counter.calls(), 0);
}

}  // namespace
}  // namespace tarvon
