#include "core/db/redis/redis_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvon {
namespace {

using T = RedisSettings::Transport;

struct UrlCase {
  std::string url;
  RedisSettings want;
  std::string redacted;
};

RedisSettings tcp(std::string host, uint16_t port, int64_t db) {
  RedisSettings s;
  s.host = std::move(host);
  s.port = port;
  s.db = db;
  return s;
}

RedisSettings with_auth(RedisSettings s, std::optional<std::string> user, std::optional<std::string> password) {
  s.user = std::move(user);
  s.password = std::move(password);
  return s;
}

RedisSettings unix_at(std::string path, int64_t db) {
  RedisSettings s;
  s.transport = T::Unix;
  s.path = std::move(path);
  s.db = db;
  return s;
}

TEST(RedisUrlTest, ParsesTheStandardForms) {
  RedisSettings tls = tcp("cache.internal", 6380, 0);
  tls.tls = true;
  const UrlCase cases[] = {
      {"redis://localhost", tcp("localhost", 6379, 0), "redis://localhost:6379/0"},
      {"redis://127.0.0.1:7000/3", tcp("127.0.0.1", 7000, 3), "redis://127.0.0.1:7000/3"},
      {"redis://h/", tcp("h", 6379, 0), "redis://h:6379/0"},
      {"redis://h?db=5", tcp("h", 6379, 5), "redis://h:6379/5"},
      {"redis://[::1]:6390/2", tcp("::1", 6390, 2), "redis://[::1]:6390/2"},
      {"redis://:s3cret@h", with_auth(tcp("h", 6379, 0), std::nullopt, "s3cret"), "redis://:***@h:6379/0"},
      {"redis://app:s3cret@h:1/15", with_auth(tcp("h", 1, 15), "app", "s3cret"), "redis://app:***@h:1/15"},
      {"redis://app@h", with_auth(tcp("h", 6379, 0), "app", std::nullopt), "redis://app@h:6379/0"},
      {"redis://a%40b:p%3Aw%2F@h", with_auth(tcp("h", 6379, 0), "a@b", "p:w/"), "redis://a@b:***@h:6379/0"},
      {"redis://u:p@ss@h", with_auth(tcp("h", 6379, 0), "u", "p@ss"), "redis://u:***@h:6379/0"},
      {"rediss://cache.internal:6380", tls, "rediss://cache.internal:6380/0"},
      {"unix:///run/redis.sock", unix_at("/run/redis.sock", 0), "unix:///run/redis.sock"},
      {"unix:///run/redis.sock?db=4", unix_at("/run/redis.sock", 4), "unix:///run/redis.sock?db=4"},
      {"redis+unix:///tmp/a%20b.sock", unix_at("/tmp/a b.sock", 0), "unix:///tmp/a b.sock"},
      {"unix://:pw@/run/r.sock", with_auth(unix_at("/run/r.sock", 0), std::nullopt, "pw"), "unix://:***@/run/r.sock"},
  };
  for (const auto& c : cases) {
    auto got = parse_redis_url(c.url);
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
    EXPECT_EQ(got->redacted(), c.redacted) << c.url;
  }
}

TEST(RedisUrlTest, RefusesEverythingElseWithOneFixedText) {
  const std::string bad[] = {
      "",
      "localhost:6379",
      "http://h",
      "redis:/h",
      "redis://",
      "redis://:pw@",
      "redis://h:",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:port",
      "redis://h/db",
      "redis://h/-1",
      "redis://h/1/2",
      "redis://h/99999999999",
      "redis://h/1?db=2",
      "redis://h?protocol=3",
      "redis://h?db=",
      "redis://h#frag",
      "redis://h o",
      "redis://[::1",
      "redis://[zz]:1",
      "redis://u:p%zz@h",
      "redis://u:p%4@h",
      "unix://",
      "unix://relative.sock",
      "unix:///",
      "unix://pw@relative",
      "unix:///a%00b",
      "redis://s3cret:s3cret@h:notaport",
  };
  for (const auto& url : bad) {
    auto got = parse_redis_url(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error(), "Redis URL did not parse") << url;
  }
}

}  // namespace
}  // namespace tarvon
