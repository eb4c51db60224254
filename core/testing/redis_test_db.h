// A logical database of the Redis test server (TARVON_TEST_REDIS_URL) that
// one test owns: claimed in database 0 under "tarvon-test:db:<n>" (SET NX
// with an expiry, so a claim of a killed test lapses), flushed when
// claimed and again, with FLUSHDB, when the test ends; never FLUSHALL.
// The Python tests claim through the same keys. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/testing/server_process.h"
#include "core/testing/test_support.h"

namespace tarvon::testing_support {

// The Redis test server's URL, or empty when none is configured.
std::string redis_test_url();

class RedisTestDb {
 public:
  // A free database of the server, or a description of why none was had.
  static std::expected<std::unique_ptr<RedisTestDb>, std::string> claim();
  ~RedisTestDb();

  int64_t db() const { return db_; }
  // The server's URL with this database.
  std::string url() const;
  RedisSettings settings() const;
  // A connection of its own to this database.
  RedisConn connect() const;

 private:
  RedisTestDb(RedisSettings base, int64_t db) : base_(std::move(base)), db_(db) {}
  RedisSettings base_;
  int64_t db_;
};

// A redis-server of the test's own, listening on a unix socket in a fresh
// temporary directory (no TCP port), for what a shared server must not see:
// signals that stop it, SCRIPT FLUSH, a password, exact command counts.
// Killed (SIGKILL, after SIGCONT) and removed when dropped.
class OwnRedisServer {
 public:
  // `extra` arguments go to redis-server after the fixed ones.
  static std::expected<std::unique_ptr<OwnRedisServer>, std::string> start(std::vector<std::string> extra = {});

  pid_t pid() const { return process_.pid(); }
  const std::string& socket_path() const { return socket_; }
  RedisSettings settings() const;

  // Kills the server (SIGKILL): every connection to it breaks, and its
  // socket refuses from then on.
  void stop();
  // Starts it again on the same socket with the same arguments, and waits
  // until it answers; why not, if it did not come back.
  std::expected<void, std::string> restart();

 private:
  OwnRedisServer() = default;
  // Runs the server and waits until it answers.
  std::expected<void, std::string> run();

  ServerProcess process_{"tarvon-redis-"};
  std::string socket_;
  std::vector<std::string> args_;
};

// Another client's script, on a thread of its own, that holds `server`
// busy (past the busy threshold the server was started with) until the
// server has refused one of `until_refused` since the script began: the
// commands are named as INFO commandstats names them ("set", "evalsha";
// a transaction discarded at its EXEC for BUSY counts as a refused
// "exec"). With none named it runs until it is killed. So nothing waits on
// the script's length: it lasts exactly until the event a test checks. It
// writes nothing, so SCRIPT KILL ends it; one still running when finished()
// is asked or it is dropped is killed.
class BusyScript {
 public:
  BusyScript(const OwnRedisServer& server, std::vector<std::string> until_refused = {});
  ~BusyScript();
  BusyScript(const BusyScript&) = delete;
  BusyScript& operator=(const BusyScript&) = delete;

  // Returns once the server answers BUSY to a probe of its own (each
  // answer read as it comes, never waited out): true; false if the script
  // ended first, or no BUSY came within a bound far beyond a loaded
  // machine's.
  bool started() const;
  // Ends the script (killed if it still runs) and waits for its caller's
  // answer: whether it ended of itself, on a refusal it awaited.
  bool finished();

 private:
  void kill_and_join();

  std::string socket_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool ended_of_itself_ = false;
};

}  // namespace tarvon::testing_support

// Skips locally, fails where servers are required, when the Redis test
// server is not configured.
#define TARVON_REQUIRE_REDIS_URL() TARVON_REQUIRE_TEST_SERVER("TARVON_TEST_REDIS_URL")
