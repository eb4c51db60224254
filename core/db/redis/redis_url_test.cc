#include "core/db/redis/redis_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

TEST(RedisUrlTest, RefusesEverythingElseSayingWhatIsWrong) {
  const std::string scheme = "must start with redis://, rediss://, unix:// or redis+unix://";
  const std::string port = "port must be a number 1..65535, got ";
  const std::string db = "db must be a number 0..2147483647, got ";
  const std::string no_host = "host is empty (redis://HOST[:PORT][/DB])";
  const std::string no_path = "unix:// URL must name an absolute socket path (unix:///run/redis.sock)";
  const std::string host_chars = "host may hold only letters, digits, '-', '.' and '_' (or be an IPv6 address in [])";
  const std::pair<std::string, std::string> bad[] = {
      {"", "the URL is empty"},
      {"localhost:6379", scheme},
      {"http://h", scheme},
      {"redis:/h", scheme},
      {"redis://", no_host},
      {"redis://:pw@", no_host},
      {"redis://:pw@/0", no_host},
      {"redis://h:", port + "nothing"},
      {"redis://h:0", port + "'0'"},
      {"redis://h:65536", port + "'65536'"},
      {"redis://h:99999", port + "'99999'"},
      {"redis://h:port", port + "a text that is not a number"},
      {"redis://h/db", db + "'db'"},
      {"redis://h/abc", db + "'abc'"},
      {"redis://h/-1", db + "'-1'"},
      {"redis://h/1/2", db + "a text that is not a number"},
      {"redis://h/99999999999", db + "'99999999999'"},
      {"redis://h/1?db=2", "db is given twice (path and query, or twice in the query)"},
      {"redis://h?db=1&db=2", "db is given twice (path and query, or twice in the query)"},
      {"redis://h?protocol=3", "the one query key is db (?db=N), got 'protocol'"},
      {"redis://h?db", db + "nothing"},
      {"redis://h?pass=x", "the one query key is db (?db=N), got 'pass'"},
      {"redis://h?a@b=x", "the one query key is db (?db=N), got another"},
      {"redis://h?db=", db + "nothing"},
      {"redis://h#frag", "must not have a fragment ('#'; %23 in a password)"},
      {"redis://h o", "holds a space at byte 9 (a URL holds none; %20 in a path)"},
      {"redis://h/0 ", "holds a space at byte 11 (a URL holds none; %20 in a path)"},
      {"redis://h/0\t", "holds a control character at byte 11"},
      {"redis://[::1", "IPv6 host has '[' without ']'"},
      {"redis://[zz]:1", "IPv6 host may hold only hex digits, ':' and '.'"},
      {"redis://[12]:1", "IPv6 host between '[' and ']' holds no ':'"},
      {"redis://[::1]x", "IPv6 host must be followed by ':' and a port, or by nothing"},
      {"redis://h!st", host_chars},
      {"redis://u:p%zz@h", "user or password holds a broken %-escape"},
      {"redis://u:p%4@h", "user or password holds a broken %-escape"},
      {"unix://", no_path},
      {"unix://relative.sock", no_path},
      {"unix:///", no_path},
      {"unix://pw@relative", no_path},
      {"unix:///a%00b", "socket path holds a NUL (%00)"},
      {"unix:///a%0", "socket path holds a broken %-escape"},
      {"unix:///a?x=1", "the one query key is db (?db=N), got 'x'"},
  };
  for (const auto& [url, want] : bad) {
    auto got = parse_redis_url(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error(), "Redis URL did not parse: " + want) << url;
  }
}

// Wherever a password lands in a malformed URL (a missing '@', a misplaced
// ':', a query value), the fault does not show it.
TEST(RedisUrlTest, NoFaultShowsAPasswordWhereverItStands) {
  const std::string urls[] = {
      "redis://s3cret:s3cret@h:notaport",
      "redis://app:s3cret/0",
      "redis://:s3cret",
      "redis://app:s3cret@",
      "redis://app:1234/s3cret@h",
      "redis://h/0?password=s3cret",
      "redis://app:s3cret@h/0#x",
      "redis://app:s3%zzcret@h",
      "http://app:s3cret@h",
      "s3cret",
      "redis://app:s3cret@[::1",
      "redis://app:s3cret@h!",
      "unix://app:s3cret@relative",
      "redis://app:s3cret@h/0?db=1&db=2",
  };
  for (const auto& url : urls) {
    auto got = parse_redis_url(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().find("s3cret"), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace tarvon
