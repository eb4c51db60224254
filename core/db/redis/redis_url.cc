#include "core/db/redis/redis_url.h"

#include <charconv>
#include <cstdint>

namespace tarvon {
namespace {

using Parsed = std::expected<RedisSettings, std::string>;

std::unexpected<std::string> did_not_parse() { return std::unexpected(std::string(kRedisUrlDidNotParse)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

template <typename T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool parse_userinfo(std::string_view info, RedisSettings& s) {
  const size_t colon = info.find(':');
  auto user = percent_decode(info.substr(0, colon));
  if (!user) return false;
  if (!user->empty()) s.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percent_decode(info.substr(colon + 1));
    if (!password) return false;
    if (!password->empty()) s.password = std::move(*password);
  }
  return true;
}

bool parse_host_port(std::string_view hp, RedisSettings& s) {
  std::string_view host;
  std::string_view rest;
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(1, close - 1);
    for (char c : host) {
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return false;
    }
    if (host.find(':') == std::string_view::npos) return false;
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const size_t colon = hp.find(':');
    host = hp.substr(0, colon);
    for (char c : host) {
      if (!host_char(c)) return false;
    }
    rest = colon == std::string_view::npos ? std::string_view() : hp.substr(colon);
  }
  if (host.empty()) return false;
  s.host = std::string(host);
  if (!rest.empty()) {
    uint32_t port = 0;
    if (!parse_decimal(rest.substr(1), port) || port == 0 || port > 65535) return false;
    s.port = static_cast<uint16_t>(port);
  }
  return true;
}

bool parse_db(std::string_view text, RedisSettings& s) {
  return parse_decimal(text, s.db) && s.db <= INT32_MAX;
}

// "db=N" is the one key; `db_given` says whether the path named one too.
bool parse_query(std::string_view query, bool db_given, RedisSettings& s) {
  if (query.empty()) return true;
  bool seen = db_given;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.substr(0, 3) != "db=" || seen || !parse_db(pair.substr(3), s)) return false;
    seen = true;
  }
  return true;
}

Parsed parse_tcp(std::string_view rest, RedisSettings s) {
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos && !parse_userinfo(authority.substr(0, at), s)) return did_not_parse();
  if (!parse_host_port(at == std::string_view::npos ? authority : authority.substr(at + 1), s)) {
    return did_not_parse();
  }
  const size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  bool db_given = false;
  if (path.size() > 1) {
    if (!parse_db(path.substr(1), s)) return did_not_parse();
    db_given = true;
  }
  if (!parse_query(query, db_given, s)) return did_not_parse();
  return s;
}

Parsed parse_unix(std::string_view rest, RedisSettings s) {
  s.transport = RedisSettings::Transport::Unix;
  if (rest.empty()) return did_not_parse();
  if (rest.front() != '/') {
    const size_t at = rest.find('@');
    if (at == std::string_view::npos || !parse_userinfo(rest.substr(0, at), s)) return did_not_parse();
    rest = rest.substr(at + 1);
    if (rest.empty() || rest.front() != '/') return did_not_parse();
  }
  const size_t q = rest.find('?');
  auto path = percent_decode(rest.substr(0, q));
  if (!path || path->size() < 2 || path->find('\0') != std::string::npos) return did_not_parse();
  s.path = std::move(*path);
  if (!parse_query(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1), false, s)) {
    return did_not_parse();
  }
  return s;
}

}  // namespace

Parsed parse_redis_url(std::string_view url) {
  if (url.find('#') != std::string_view::npos) return did_not_parse();
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return did_not_parse();
  }
  RedisSettings s;
  const auto starts = [&](std::string_view p) { return url.substr(0, p.size()) == p; };
  if (starts("redis://")) return parse_tcp(url.substr(8), s);
  if (starts("rediss://")) {
    s.tls = true;
    return parse_tcp(url.substr(9), s);
  }
  if (starts("unix://")) return parse_unix(url.substr(7), s);
  if (starts("redis+unix://")) return parse_unix(url.substr(13), s);
  return did_not_parse();
}

std::string RedisSettings::redacted() const {
  std::string out;
  if (transport == Transport::Unix) {
    out = "unix://";
  } else {
    out = tls ? "rediss://" : "redis://";
  }
  if (user || password) {
    if (user) out += *user;
    if (password) out += ":***";
    out += '@';
  }
  if (transport == Transport::Unix) {
    out += path;
    if (db != 0) out += "?db=" + std::to_string(db);
    return out;
  }
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port) + '/' + std::to_string(db);
  return out;
}

}  // namespace tarvon
