/*
 * Exercises SqlitePool against real database files, each test in its own TempDir. Most tests open
 * a pool through options_for and open_pool, take leases with get and watch open_count and
 * idle_count; those about a refused open call SqlitePool::open themselves. A lease gives its
 * connection back when it ends, so the inner blocks mark where a connection returns. To tell a
 * reused connection from a replacement, mark leaves a TEMP table on it and marked looks for that
 * table at a later checkout.
 */
#include "core/db/sqlite/sqlite_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing_support::TempDir;

// The default wait guards against a hang only: a loaded machine may keep a
// holder off its core for seconds. Tests of the wait's end give their own.
SqlitePoolOptions options_for(const std::string& path, uint32_t size, milliseconds timeout = milliseconds(120'000)) {
  SqlitePoolOptions o;
  o.path = path;
  o.max_size = size;
  o.connection_timeout = timeout;
  return o;
}

// A failed open records a test failure and yields null, so callers assert the pointer before they
// use it.
std::shared_ptr<SqlitePool> open_pool(SqlitePoolOptions o, SqliteConnCustomizer customizer = nullptr) {
  auto pool = SqlitePool::open(std::move(o), std::move(customizer));
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? *pool : nullptr;
}

// A per-connection marker: a TEMP table lives and dies with its connection.
void mark(PooledConn& c) { ASSERT_TRUE(c.conn.exec("CREATE TEMP TABLE marker (x)")); }
// A failure to prepare or step counts as unmarked, so true means that the query ran and found the
// table. temp.sqlite_master lists this connection's own temporary objects, which keeps other
// connections to the same file out of the count.
bool marked(PooledConn& c) {
  auto stmt = c.conn.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
  return stmt && stmt->step().value_or(false) && stmt->column_int64(0) == 1;
}

TEST(SqlitePoolTest, OpenFillsThePoolAndRunsTheCustomizerOncePerConnection) {
  TempDir dir;
  std::atomic<int> customized{0};
  auto pool = open_pool(options_for(dir.file("p.db"), 4), [&](SqliteConn&) -> Result<void> {
    ++customized;
    return {};
  });
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->open_count(), 4u);
  EXPECT_EQ(pool->idle_count(), 4u);
  EXPECT_EQ(customized.load(), 4);
  // Each lease is a temporary that is gone before the next pass, so ten checkouts in a row need
  // one connection at a time and give the customizer nothing new to run on.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->get());
  EXPECT_EQ(customized.load(), 4);
  EXPECT_EQ(pool->open_count(), 4u);
}

TEST(SqlitePoolTest, SizeZeroIsRefused) {
  TempDir dir;
  auto pool = SqlitePool::open(options_for(dir.file("p.db"), 0), nullptr);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), CoreError::Kind::Pool);
}

TEST(SqlitePoolTest, CheckoutTimesOutWhenEveryConnectionIsLeased) {
  TempDir dir;
  auto pool = open_pool(options_for(dir.file("p.db"), 1, milliseconds(100)));
  ASSERT_TRUE(pool);
  // Held to the end of the test, so the pool's one connection cannot come back and the second
  // checkout has to wait out its full 100 ms.
  auto held = pool->get();
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto second = pool->get();
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  EXPECT_EQ(second.error().message(), "connection pool error: timed out waiting for connection");
}

TEST(SqlitePoolTest, AWaitingCheckoutGetsTheConnectionThatComesBack) {
  TempDir dir;
  auto pool = open_pool(options_for(dir.file("p.db"), 1));
  ASSERT_TRUE(pool);
  // Kept behind a pointer so that the releaser thread can end the lease with reset.
  auto held = std::make_unique<SqliteLease>(std::move(*pool->get()));
  mark(**held);
  std::thread releaser([&] {
    // The pause makes it likely that the main thread is already waiting in get when the lease
    // ends; the checks below hold in either order.
    std::this_thread::sleep_for(milliseconds(50));
    held.reset();
  });
  auto next = pool->get();
  releaser.join();
  ASSERT_TRUE(next) << next.error().message();
  // The marker shows that the waiter got the very connection that was released, not a new one.
  EXPECT_TRUE(marked(**next));
}

TEST(SqlitePoolTest, AConnectionThatCannotOpenFailsTheOpenAtOnce) {
  TempDir dir;
  {
    // A path that leads through a regular file as if it were a directory cannot be opened, however
    // long the pool waits.
    std::ofstream(dir.file("plain-file")) << "not a directory";
  }
  const auto started = std::chrono::steady_clock::now();
  auto bad_path = SqlitePool::open(options_for(dir.file("plain-file") + "/db.sqlite", 2, milliseconds(5000)), nullptr);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "storage error: unable to open database file");

  auto refusing = SqlitePool::open(options_for(dir.file("ok.db"), 2, milliseconds(5000)),
                                   [](SqliteConn&) -> Result<void> { return fail(CoreError::storage("no pragma")); });
  ASSERT_FALSE(refusing);
  EXPECT_EQ(refusing.error().message(), "storage error: no pragma");
  // Both failures together must take less than 2 s, well under the 5 s that either open was
  // allowed, so neither was retried until its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
}

TEST(SqlitePoolTest, ABusyDatabaseIsWaitedForUntilTheTimeout) {
  TempDir dir;
  std::atomic<int> tries{0};
  // Fails with SQLITE_BUSY on each call. Unlike the plain storage errors of the test above, this
  // is tried again within the 150 ms, and the final timeout error carries the message.
  auto busy = SqlitePool::open(options_for(dir.file("ok.db"), 1, milliseconds(150)), [&](SqliteConn&) -> Result<void> {
    ++tries;
    return fail(CoreError::storage("database is locked", SQLITE_BUSY, false));
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "connection pool error: timed out waiting for connection: database is locked");
  EXPECT_GT(tries.load(), 1);
}

TEST(SqlitePoolTest, ConnectionsThatFailLaterAreReplacedOrTimeOut) {
  TempDir dir;
  std::atomic<bool> refuse{false};
  auto pool = open_pool(options_for(dir.file("p.db"), 1, milliseconds(150)), [&](SqliteConn&) -> Result<void> {
    if (refuse) return fail(CoreError::storage("disk gone"));
    return {};
  });
  ASSERT_TRUE(pool);
  {
    auto lease = pool->get();
    ASSERT_TRUE(lease);
    (*lease)->tx.broken = true;  // discarded on return; its replacement fails
    // Set before the block ends, because the lease's return is what sets off the replacement.
    refuse = true;
  }
  EXPECT_EQ(pool->open_count(), 0u);
  // Once the pool is open, a connection that cannot be made no longer fails at once: the checkout
  // waits out its 150 ms and names the cause in the timeout error.
  auto failed = pool->get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection pool error: timed out waiting for connection: disk gone");
  // With the refusal lifted, the same pool opens a connection again at the next checkout; it need
  // not be rebuilt.
  refuse = false;
  auto replaced = pool->get();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(pool->open_count(), 1u);
}

// A connection handed back clean is the next one out; one left inside a
// transaction is closed and replaced at once.
TEST(SqlitePoolTest, OnlyACleanConnectionIsReused) {
  for (bool left_in_transaction : {false, true}) {
    SCOPED_TRACE(left_in_transaction ? "left in a transaction" : "clean");
    TempDir dir;
    auto pool = open_pool(options_for(dir.file("p.db"), 1));
    ASSERT_TRUE(pool);
    {
      auto lease = pool->get();
      ASSERT_TRUE(lease);
      mark(**lease);
      if (left_in_transaction) {
        ASSERT_TRUE((*lease)->conn.exec("BEGIN"));
      }
    }
    // The counts are the same in both cases, as the replacement is already open when the lease has
    // ended; the marker is what tells the two apart.
    EXPECT_EQ(pool->open_count(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
    auto next = pool->get();
    ASSERT_TRUE(next);
    EXPECT_EQ(marked(**next), !left_in_transaction);
    EXPECT_FALSE((*next)->conn.in_transaction());
  }
}

// "Still fresh" is judged only when the second checkout came within the
// limit (of the connection's return, or of its opening): a machine too slow
// for that tries again with a limit twice as long.
TEST(SqlitePoolTest, IdleAndOldConnectionsAreReplaced) {
  using Steady = std::chrono::steady_clock;
  TempDir dir;
  for (bool by_idle : {true, false}) {
    SCOPED_TRACE(by_idle ? "idle" : "lifetime");
    bool judged_fresh = false;
    // The limit runs 40, 80, 160 ms and so on. The last value tried is 20480 ms, because the next,
    // 40960, is over the bound.
    for (milliseconds limit(40); !judged_fresh && limit <= milliseconds(40'000); limit *= 2) {
      auto o = options_for(dir.file("p.db"), 1);
      (by_idle ? o.idle_timeout : o.max_lifetime) = limit;
      // Taken before the open, so the measured age is never less than the connection's real age
      // and a late checkout cannot pass for a fresh one.
      const Steady::time_point opened = Steady::now();
      auto pool = open_pool(o);
      ASSERT_TRUE(pool);
      Steady::time_point since = opened;
      {
        auto lease = pool->get();
        ASSERT_TRUE(lease);
        mark(**lease);
        // Idle time counts from the return, so this case restarts the clock just before the lease
        // ends; the lifetime case keeps counting from the opening.
        if (by_idle) since = Steady::now();
      }
      {
        auto lease = pool->get();
        ASSERT_TRUE(lease);
        // Too late to expect the marker. The continue also ends the lease and the pool, so the
        // next pass starts with a new pool on the same file.
        if (Steady::now() - since >= limit) continue;
        EXPECT_TRUE(marked(**lease)) << "a fresh connection was replaced";
        judged_fresh = true;
      }
      // The extra 20 ms puts the connection past its limit, so the next checkout must find an
      // unmarked one in its place.
      std::this_thread::sleep_for(limit + milliseconds(20));
      auto lease = pool->get();
      ASSERT_TRUE(lease);
      EXPECT_FALSE(marked(**lease));
      EXPECT_EQ(pool->open_count(), 1u);
    }
    EXPECT_TRUE(judged_fresh) << "no checkout came within the limit";
  }
}

TEST(SqlitePoolTest, ManyThreadsShareAFewConnections) {
  TempDir dir;
  auto pool = open_pool(options_for(dir.file("p.db"), 3));
  ASSERT_TRUE(pool);
  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lease = pool->get();
        if (!lease) {
          ++failures;
          continue;
        }
        int now = ++in_use;
        int seen = most.load();
        // Raises most to now unless another thread has already recorded more. A failed exchange
        // reloads seen, so each round compares with the current value.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Counted down before the lease ends with the pass, so in_use never exceeds the number of
        // leases that are out.
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 8 threads make 400 checkouts in all, and with the long default wait each one must succeed
  // while at most 3 overlap.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(pool->open_count(), 3u);
  EXPECT_EQ(pool->idle_count(), 3u);
}

}  // namespace
}  // namespace tarvon
