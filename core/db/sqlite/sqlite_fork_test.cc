// A fork and the threads of the process using SQLite: a call waiting for
// another process's lock stands aside for the fork, a thread holding a
// transaction is waited for, and the child uses the pools either way.
#include "core/db/sqlite/sqlite_fork.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/db/sqlite/sqlite_pool.h"
#include "core/db/sqlite/sqlite_pragmas.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing_support::TempDir;

// How long a holder keeps the lock when nobody tells it to let go, and how
// long the test waits for an event: guards against a hang only.
constexpr int kHangGuardMs = 20000;

// A database in WAL mode with one table, as the store leaves it.
void create_wal(const std::string& path) {
  auto c = SqliteConn::open(path);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));
}

std::shared_ptr<SqlitePool> open_pool(const std::string& path) {
  SqlitePoolOptions options;
  options.path = path;
  options.max_size = 2;
  auto pool = SqlitePool::open(options, [](SqliteConn& c) { return SqlitePragmaCustomizer{}.on_acquire(c); });
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? *pool : nullptr;
}

// Waits for one byte on `fd`; false when none came within `ms`.
bool read_byte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &byte, 1) == 1;
}

// Another process holding a lock of the file until told to let go, or of
// itself after `hold_ms`: the write lock, or with `reading` a snapshot.
class LockHolder {
 public:
  LockHolder(const std::string& path, int hold_ms, bool reading = false) {
    if (::pipe(locked_) != 0 || ::pipe(release_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      auto c = SqliteConn::open(path);
      if (!c || !c->exec(reading ? "BEGIN; SELECT count(*) FROM t" : "BEGIN IMMEDIATE")) _exit(1);
      char byte = 'L';
      if (::write(locked_[1], &byte, 1) != 1) _exit(1);
      (void)read_byte(release_[0], hold_ms);
      _exit(c->exec("COMMIT") && ::write(locked_[1], &byte, 1) == 1 ? 0 : 1);
    }
    EXPECT_TRUE(read_byte(locked_[0], kHangGuardMs)) << "the holder did not take the lock";
  }
  ~LockHolder() {
    release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (int fd : {locked_[0], locked_[1], release_[0], release_[1]}) ::close(fd);
  }

  void release() {
    char byte = 'R';
    (void)!::write(release_[1], &byte, 1);
  }
  // Whether it has let go by now.
  bool released() const { return read_byte(locked_[0], 0); }

 private:
  pid_t pid_ = -1;
  int locked_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// One immediate transaction inserting a row, on a connection of `pool`.
bool insert_row(SqlitePool& pool) {
  auto lease = pool.get();
  return lease && (*lease)->conn.exec_prepared("BEGIN IMMEDIATE") &&
         (*lease)->conn.exec("INSERT INTO t VALUES (1)") && (*lease)->conn.exec_prepared("COMMIT");
}

int64_t rows(const std::string& path) {
  auto c = SqliteConn::open(path);
  if (!c) return -1;
  auto stmt = c->prepare("SELECT count(*) FROM t");
  return stmt && stmt->step().value_or(false) ? stmt->column_int64(0) : -1;
}

// The child's exit code (-1 when it did not exit).
int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void wait_for(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + milliseconds(kHangGuardMs);
  while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(flag.load());
}

TEST(SqliteForkTest, AForkGoesOnWhileAThreadWaitsForAnotherProcessLock) {
  TempDir dir;
  const std::string path = dir.file("f.db");
  create_wal(path);
  LockHolder holder(path, kHangGuardMs);
  auto pool = open_pool(path);
  ASSERT_TRUE(pool);
  std::atomic<bool> leased{false};
  std::atomic<bool> finished{false};
  std::optional<Result<void>> waited;
  std::thread waiter([&] {
    auto lease = pool->get();
    leased = true;
    if (!lease) {
      waited = fail(std::move(lease.error()));
      finished = true;
      return;
    }
    // In autocommit: SqliteStmt::step waits the busy lock out.
    waited = (*lease)->conn.exec_prepared("BEGIN IMMEDIATE");
    if (*waited) waited = (*lease)->conn.exec("INSERT INTO t VALUES (1)");
    if (*waited) waited = (*lease)->conn.exec_prepared("COMMIT");
    finished = true;
  });
  wait_for(leased);
  // The fork cannot wait for the waiting thread: the lock is let go only
  // after it returned.
  const pid_t child = ::fork();
  if (child == 0) _exit(insert_row(*pool) ? 0 : 1);
  const bool finished_at_fork = finished.load();
  const bool released_at_fork = holder.released();
  holder.release();
  waiter.join();
  EXPECT_FALSE(finished_at_fork);
  EXPECT_FALSE(released_at_fork);
  ASSERT_TRUE(waited && *waited) << (waited ? waited->error().message() : "no result");
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(rows(path), 2);
  EXPECT_TRUE(insert_row(*pool));
}

TEST(SqliteForkTest, AForkWaitsForAThreadHoldingATransactionWhileItWaitsForAnotherLock) {
  TempDir dir;
  const std::string mine = dir.file("mine.db");
  const std::string held = dir.file("held.db");
  create_wal(mine);
  create_wal(held);
  // Lets go of itself: the fork waits for the thread, the thread for it.
  LockHolder holder(held, 300);
  auto mine_pool = open_pool(mine);
  auto held_pool = open_pool(held);
  ASSERT_TRUE(mine_pool && held_pool);
  std::atomic<bool> in_transaction{false};
  std::atomic<bool> finished{false};
  bool committed = false;
  std::thread waiter([&] {
    auto outer = mine_pool->get();
    if (!outer || !(*outer)->conn.exec_prepared("BEGIN IMMEDIATE")) return;
    in_transaction = true;
    // A wait for the other file's lock inside this transaction: standing
    // aside would fork while the transaction holds this file's lock.
    committed = (*outer)->conn.exec("INSERT INTO t VALUES (1)") && insert_row(*held_pool) &&
                (*outer)->conn.exec_prepared("COMMIT");
    finished = true;
  });
  wait_for(in_transaction);
  const pid_t child = ::fork();
  if (child == 0) _exit(insert_row(*mine_pool) && insert_row(*held_pool) ? 0 : 1);
  const bool finished_at_fork = finished.load();
  waiter.join();
  EXPECT_TRUE(finished_at_fork);
  EXPECT_TRUE(committed);
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(rows(mine), 2);
  EXPECT_EQ(rows(held), 2);
}

TEST(SqliteForkTest, AForkEndsACommitsWaitToCutTheLog) {
  TempDir dir;
  const std::string path = dir.file("f.db");
  create_wal(path);
  // One commit takes the log past three quarters of the bound, and its
  // checkpoint would wait for the reader until the hang guard.
  const uint64_t bound = wal_size_bound();
  const auto busy_timeout = connection_busy_timeout();
  set_wal_size_bound(1 << 20);
  set_connection_busy_timeout(milliseconds(10 * kHangGuardMs));
  LockHolder reader(path, kHangGuardMs, /*reading=*/true);
  auto pool = open_pool(path);
  ASSERT_TRUE(pool);
  std::atomic<bool> written{false};
  bool committed = false;
  std::thread writer([&] {
    auto lease = pool->get();
    if (!lease || !(*lease)->conn.exec_prepared("BEGIN IMMEDIATE") ||
        !(*lease)->conn.exec("INSERT INTO t VALUES (randomblob(8000000))")) {
      written = true;
      return;
    }
    written = true;
    committed = static_cast<bool>((*lease)->conn.exec_prepared("COMMIT"));
  });
  wait_for(written);
  // The fork waits for the transaction, whose commit's wait ends for it.
  const pid_t child = ::fork();
  if (child == 0) _exit(insert_row(*pool) ? 0 : 1);
  const bool released_at_fork = reader.released();
  reader.release();
  writer.join();
  set_wal_size_bound(bound);
  set_connection_busy_timeout(busy_timeout);
  EXPECT_FALSE(released_at_fork);
  EXPECT_TRUE(committed);
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(rows(path), 2);
}

}  // namespace
}  // namespace tarvon
