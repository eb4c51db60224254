// A key prefix of its own on the Redis test server (TARVON_TEST_REDIS_URL)
// for one test, and every key under it deleted when the test ends.
//
// Tests run in parallel on one server, so a test never flushes it (no
// FLUSHALL, no FLUSHDB): it writes only keys that start with its prefix, and
// the end of the test deletes exactly those (SCAN MATCH, then DEL). A Redis
// store opened for a test takes the prefix as its key prefix. Tests only.
#pragma once

#include <string>

#include "core/migrations/test_support.h"

namespace tarvon::testing_support {

// The Redis test server's URL, or empty when none is configured.
std::string redis_test_url();

// How many keys start with `prefix` on the test server; -1 when it cannot be
// asked.
long long redis_key_count(const std::string& prefix);

class RedisTestKeys {
 public:
  // A prefix no other test process uses at the same time:
  // "tarvon-test:<pid>:<random>:".
  RedisTestKeys();
  RedisTestKeys(const RedisTestKeys&) = delete;
  RedisTestKeys& operator=(const RedisTestKeys&) = delete;
  // Deletes every key under the prefix (nothing else).
  ~RedisTestKeys();

  const std::string& prefix() const { return prefix_; }
  // Sets the string key prefix() + `suffix`; false when the server refused.
  bool put(const std::string& suffix, const std::string& value) const;
  // How many keys exist under the prefix; -1 when the server cannot be asked.
  long long count() const;

 private:
  std::string prefix_;
};

}  // namespace tarvon::testing_support

// Skips locally, fails where servers are required, when the Redis test
// server is not configured.
#define TARVON_REQUIRE_REDIS_URL()                                                                     \
  do {                                                                                                 \
    if (::tarvon::testing_support::redis_test_url().empty()) {                                         \
      if (::tarvon::testing_support::servers_required()) FAIL() << "TARVON_TEST_REDIS_URL is not set"; \
      GTEST_SKIP() << "TARVON_TEST_REDIS_URL is not set; start servers with "                          \
                      "eval \"$(scripts/test-services.sh start)\"";                                    \
    }                                                                                                  \
  } while (0)
