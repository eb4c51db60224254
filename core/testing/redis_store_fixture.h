// The one way a Redis test opens its database and store: a logical database
// of the test server of its own (RedisTestDb), a raw connection to it for
// what the store's operations do not show, and a RedisStorage under the
// production key prefix; and child processes that each open a store of
// their own on that database. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/child_processes.h"
#include "core/testing/redis_test_db.h"

namespace tarvon::testing_support {

// A database of the test's own and a raw connection to it. Skips locally,
// fails where servers are required, without a Redis test server.
class RedisDbTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Sends `c` on the raw connection; a failed command fails the test.
  RedisReply run(const RedisCommand& c);
  // Sends `cmds` in one MULTI/EXEC on the raw connection.
  void transaction(const std::vector<RedisCommand>& cmds);
  std::optional<double> zscore(const std::string& key, const std::string& member);
  // A hash's fields and values.
  std::map<std::string, std::string> hash(const std::string& key);
  // The server's clock (TIME) in milliseconds since the epoch.
  int64_t server_ms();
  // A store of its own on this database, under the production key prefix.
  std::optional<RedisStorage> open_store() const;
  // Runs `body(child, store)` in `n` child processes, each with a store of
  // its own on this database, released together; every child must exit
  // with kChildDone. Returns the lines they reported, in pipe order.
  std::vector<std::string> in_processes(int n,
                                        const std::function<int(const ChildProcess&, RedisStorage&)>& body) const;

  std::unique_ptr<RedisTestDb> db_;
  std::optional<RedisConn> conn_;
};

// The above with a store open on the database.
class RedisStoreTest : public RedisDbTest {
 protected:
  void SetUp() override;

  RedisStorage& store() { return *store_; }
  const RedisKeys& keys() const { return store_->keys(); }

  std::optional<RedisStorage> store_;
};

// A Redis server of the test's own, whose command counts nothing else
// touches: a store on it under the production key prefix and a raw
// connection to read them.
class OwnRedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<OwnRedisServer> server_;
  std::optional<RedisConn> conn_;
  std::optional<RedisStorage> store_;
};

// run_store_processes with each child's store opened on `db`.
ChildRun run_store_processes(const RedisTestDb& db, int n,
                             const std::function<int(const ChildProcess&, RedisStorage&)>& body);

// One child per body, each with a store of its own on `db`, all released
// together: child i exits with `bodies[i](store)`.
ChildRun run_store_bodies(const RedisTestDb& db, const std::vector<std::function<int(RedisStorage&)>>& bodies);

}  // namespace tarvon::testing_support
