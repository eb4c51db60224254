// Redis connection settings and the URL forms that give them.
//
// Forms:
//   redis://[[user][:password]@]host[:port][/db][?db=N]   TCP; port 6379, db 0
//   unix://[[user][:password]@]/path/to.sock[?db=N]       unix socket
//   redis+unix://...                                      the same
// Host may be a name, an IPv4 address or a bracketed IPv6 address. User,
// password and path are percent-decoded. Every other form, and any query
// key but "db", does not parse: the error is the fixed text
// kRedisUrlDidNotParse, so no error, log record or repr ever carries a
// piece of the URL (its password above all). "rediss://" parses as a TLS
// request, which this build refuses when it connects (hiredis 0.14 has no
// TLS).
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

// The settings of `url`, or kRedisUrlDidNotParse.
std::expected<RedisSettings, std::string> parse_redis_url(std::string_view url);

}  // namespace tarvon
