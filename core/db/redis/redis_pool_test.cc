// The pool against the test server's database of the test's own: reuse,
// the idle limit (on a clock the test moves), the idle cap, a killed
// connection, an error reply, and a forked child.
#include "core/db/redis/redis_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {


class RedisPoolTest : public testing_support::RedisDbTest {
 protected:
  void SetUp() override {
    RedisDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RedisPoolOptions o;
    o.settings = db_->settings();
    o.monotonic_ms = [this] { return clock_.load(); };
    pool_ = RedisPool::create(std::move(o));
  }

  // The server's id of the lease's connection.
  static int64_t client_id(RedisLease& lease) {
    auto r = lease.command({"CLIENT", "ID"});
    EXPECT_TRUE(r) << r.error().text;
    return r ? r->integer() : -1;
  }
  int64_t next_id() {
    auto lease = pool_->acquire();
    EXPECT_TRUE(lease);
    return lease ? client_id(*lease) : -1;
  }

  std::atomic<int64_t> clock_{1'000'000};
  std::shared_ptr<RedisPool> pool_;
};

TEST_F(RedisPoolTest, ReusesTheMostRecentConnection) {
  const int64_t first = next_id();
  EXPECT_EQ(next_id(), first);
  EXPECT_EQ(pool_->idle_count(), 1u);
  auto a = pool_->acquire();
  auto b = pool_->acquire();
  ASSERT_TRUE(a && b);
  const int64_t ida = client_id(*a);
  const int64_t idb = client_id(*b);
  EXPECT_EQ(ida, first);
  EXPECT_NE(idb, first);
  b->release();
  a->release();  // returned last: handed out first
  EXPECT_EQ(next_id(), ida);
}

TEST_F(RedisPoolTest, AConnectionIdleForTheLimitIsReplaced) {
  const int64_t first = next_id();
  clock_ += 59'999;
  EXPECT_EQ(next_id(), first);
  clock_ += 60'000;
  const int64_t second = next_id();
  EXPECT_NE(second, first);
  // A clock that reads before the return counts as fresh.
  clock_ -= 5'000;
  EXPECT_EQ(next_id(), second);
}

TEST_F(RedisPoolTest, KeepsAtMostSixteenIdle) {
  std::vector<RedisLease> leases;
  for (int i = 0; i < 17; ++i) {
    auto l = pool_->acquire();
    ASSERT_TRUE(l) << l.error().text;
    leases.push_back(std::move(*l));
  }
  leases.clear();
  EXPECT_EQ(pool_->idle_count(), 16u);
}

TEST_F(RedisPoolTest, AKilledConnectionFailsItsCallAndTheNextSucceeds) {
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  const int64_t id = client_id(*lease);
  auto idle = pool_->acquire();  // a second connection, idle when the first breaks
  ASSERT_TRUE(idle);
  idle->release();
  auto killer = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(killer);
  ASSERT_TRUE(killer->command({"CLIENT", "KILL", "ID", std::to_string(id)}));
  auto r = lease->command({"PING"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().breaks_connection()) << r.error().text;
  EXPECT_TRUE(lease->broken());
  lease->release();
  EXPECT_EQ(pool_->idle_count(), 0u);  // the idle one went with it
  auto next = pool_->acquire();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->command({"PING"}));
  EXPECT_NE(client_id(*next), id);
}

TEST_F(RedisPoolTest, AnIdleConnectionTheServerClosedIsNotHandedOut) {
  const int64_t id = next_id();
  auto killer = RedisConn::open(db_->settings(), RedisTimeouts{});
  ASSERT_TRUE(killer);
  ASSERT_TRUE(killer->command({"CLIENT", "KILL", "ID", std::to_string(id)}));
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  auto r = lease->command({"PING"});
  EXPECT_TRUE(r) << r.error().text;
}

TEST_F(RedisPoolTest, AWrongTypeReplyKeepsTheConnection) {
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  const int64_t id = client_id(*lease);
  ASSERT_TRUE(lease->command({"SADD", "s", "x"}));
  auto r = lease->command({"GET", "s"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_reply_code("WRONGTYPE"));
  EXPECT_FALSE(lease->broken());
  lease->release();
  EXPECT_EQ(pool_->idle_count(), 1u);
  EXPECT_EQ(next_id(), id);
}

TEST_F(RedisPoolTest, AForkedChildOpensItsOwnConnections) {
  auto idle = pool_->acquire();     // idle in the pool at the fork
  auto carried = pool_->acquire();  // held across the fork, released in the child
  ASSERT_TRUE(idle && carried);
  const int64_t parent_id = client_id(*idle);
  const int64_t carried_id = client_id(*carried);
  idle->release();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    carried->release();  // closed in the child, not pooled
    int64_t ids[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      auto l = pool_->acquire();
      if (l) {
        auto r = l->command({"CLIENT", "ID"});
        if (r) ids[i] = r->integer();
      }
    }
    ids[2] = static_cast<int64_t>(pool_->idle_count());
    const ssize_t n = ::write(fds[1], ids, sizeof ids);
    ::_exit(n == static_cast<ssize_t>(sizeof ids) ? 0 : 1);
  }
  ::close(fds[1]);
  int64_t ids[3] = {0, 0, 0};
  ASSERT_EQ(::read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ids[0], parent_id);   // the inherited idle connection was dropped
  EXPECT_NE(ids[0], carried_id);  // and the carried one not pooled
  EXPECT_EQ(ids[1], ids[0]);      // the child pools its own
  EXPECT_EQ(ids[2], 1);
  // The parent's connections are untouched by the child's closing.
  EXPECT_TRUE(carried->command({"PING"}));
  EXPECT_EQ(client_id(*carried), carried_id);
  carried->release();
  EXPECT_EQ(next_id(), carried_id);
  EXPECT_EQ(pool_->idle_count(), 2u);
}

}  // namespace
}  // namespace tarvon
