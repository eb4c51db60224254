// Redis connection settings and the URL forms that give them.
//
// Forms:
//   redis://[[user][:password]@]host[:port][/db][?db=N]   TCP; port 6379, db 0
//   unix://[[user][:password]@]/path/to.sock[?db=N]       unix socket
//   redis+unix://...                                      the same
// Host may be a name, an IPv4 address or a bracketed IPv6 address. User,
// password and path are percent-decoded. Every other form, and any query
// key but "db", does not parse: the error is kRedisUrlDidNotParse, ": " and
// what is wrong ("db must be a number 0..2147483647, got 'abc'", "port must
// be a number 1..65535, got '0'", "host is empty ..."). It shows a piece of
// the URL only where no password can stand: a port made of digits, a db or
// query key made of letters, digits, '-', '.' and '_'; never the user, the
// password, the host or a query value. "rediss://" parses as a TLS request,
// which this build refuses when it connects (hiredis 0.14 has no TLS).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

inline constexpr std::string_view kRedisUrlDidNotParse = "Redis URL did not parse";

struct RedisSettings {
  enum class Transport : uint8_t { Tcp, Unix };
  Transport transport = Transport::Tcp;
  std::string host;  // Tcp: without brackets
  uint16_t port = 6379;
  std::string path;  // Unix
  int64_t db = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool tls = false;  // "rediss://": asked for, never served

  bool operator==(const RedisSettings&) const = default;

  // The settings as a URL with the password written "***": safe to show.
  std::string redacted() const;
};

// The settings of `url`, or kRedisUrlDidNotParse with the fault.
std::expected<RedisSettings, std::string> parse_redis_url(std::string_view url);

// What is wrong with `url` (the fault alone, without the lead-in), or
// nullopt when it parses.
std::optional<std::string> redis_url_fault(std::string_view url);

}  // namespace tarvon
