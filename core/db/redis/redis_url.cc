/*
 * Parses a Redis URL into settings, and prints settings back with the password masked. The entry
 * point screens the raw bytes, picks the TCP or the socket-path parser by scheme, and passes a
 * settings value that the helpers fill in. Helpers named for a fault return nullopt on success and
 * a message otherwise; the parsers put the fixed lead-in before it. Settings filled before a fault
 * are discarded, since the caller then gets only the error. The messages are worded so that pieces
 * of the URL are quoted sparingly, as a misplaced password may stand in them.
 */
#include "core/db/redis/redis_url.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tarvon {
namespace {

using Parsed = std::expected<RedisSettings, std::string>;

// The fault, under the fixed lead-in. A fault shows a piece of the URL only
// where that piece cannot hold a password (see shown_number).
std::unexpected<std::string> fault(std::string_view what) {
  // The ": " between the lead-in and the message is two bytes that redis_url_fault() cuts off
  // again; change both together.
  return std::unexpected(std::string(kRedisUrlDidNotParse) + ": " + std::string(what));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit; host_port_fault() uses the same test to check IPv6
  // hosts.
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
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes and gives 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the '%'. Decoded bytes are not looked at
    // again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

// Digits only: the loop refuses signs and spaces, "-1" included, whatever T is. A value too large
// for T makes from_chars report an error, so it fails instead of wrapping. Leading zeros are
// accepted.
template <typename T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool host_char(char c) { return word_char(c); }

// A value given for a number, as a fault shows it: quoted when it is a
// short word (what a mistyped number is), else described. A URL whose '@'
// or ':' went missing or astray puts pieces of its password where a port
// or a db stands, and a word that holds neither cannot be such a piece.
std::string shown_number(std::string_view text) {
  if (text.empty()) return "nothing";
  // Length is tested before content, so a long text is described by its size alone.
  if (text.size() > 24) return "a text of " + std::to_string(text.size()) + " bytes";
  for (char c : text) {
    if (!word_char(c)) return "a text that is not a number";
  }
  return "'" + std::string(text) + "'";
}

// Splits at the first ':', so later colons belong to the password: "u:a:b" gives user "u" and
// password "a:b". Splitting comes before decoding, which lets a user name carry a colon as %3A.
// Empty parts leave their setting unset, so ":pw" sets just the password.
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

// The port after a host: ":N", 1..65535. Only digits are shown: a
// password whose '@' is missing stands where the port does.
std::optional<std::string> port_fault(std::string_view rest, RedisSettings& s) {
  const std::string_view digits = rest.substr(1);
  uint64_t port = 0;
  // Ten digits always fit in 64 bits, so the parse cannot overflow. "70000" is a number out of
  // range and is quoted, while longer input is only described.
  const bool number = digits.size() <= 10 && parse_decimal(digits, port);
  if (number && port >= 1 && port <= 65535) {
    s.port = static_cast<uint16_t>(port);
    return std::nullopt;
  }
  return "port must be a number 1..65535, got " +
         (number ? "'" + std::string(digits) + "'" : digits.empty() ? std::string("nothing")
                                                                    : std::string("a text that is not a number"));
}

// Stores the host without its brackets: "[::1]:6380" gives host "::1" and rest ":6380". A
// non-empty rest starts with ':' in both branches, which port_fault() relies on when it drops the
// first byte.
std::optional<std::string> host_port_fault(std::string_view hp, RedisSettings& s) {
  std::string_view host;
  std::string_view rest;
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return "IPv6 host has '[' without ']'";
    host = hp.substr(1, close - 1);
    for (char c : host) {
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) {
        return "IPv6 host may hold only hex digits, ':' and '.'";
      }
    }
    if (host.find(':') == std::string_view::npos) return "IPv6 host between '[' and ']' holds no ':'";
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "IPv6 host must be followed by ':' and a port, or by nothing";
  } else {
    // Splitting at the first ':' means a bare IPv6 address is not taken as a host: "::1" leaves
    // the host empty and is refused below.
    const size_t colon = hp.find(':');
    host = hp.substr(0, colon);
    for (char c : host) {
      if (!host_char(c)) return "host may hold only letters, digits, '-', '.' and '_' (or be an IPv6 address in [])";
    }
    rest = colon == std::string_view::npos ? std::string_view() : hp.substr(colon);
  }
  if (host.empty()) return "host is empty (redis://HOST[:PORT][/DB])";
  s.host = std::string(host);
  // Without a port part, s.port keeps the value it came with. "host:" does have one, an empty one,
  // and is refused.
  if (!rest.empty()) return port_fault(rest, s);
  return std::nullopt;
}

std::optional<std::string> db_fault(std::string_view text, RedisSettings& s) {
  // s.db may already hold a too large number when this fails; that is harmless, as the settings
  // are dropped with the fault.
  if (parse_decimal(text, s.db) && s.db <= INT32_MAX) return std::nullopt;
  return "db must be a number 0.." + std::to_string(INT32_MAX) + ", got " + shown_number(text);
}

// "db=N" is the one key; `db_given` says whether the path named one too.
std::optional<std::string> query_fault(std::string_view query, bool db_given, RedisSettings& s) {
  if (query.empty()) return std::nullopt;
  // Starting from the path's answer makes "/1?db=2" a duplicate, just as "?db=1&db=2" is.
  bool seen = db_given;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::string_view key = pair.substr(0, pair.find('='));
    if (key != "db") {
      // Only a plain word is shown: the key, never a value after its '='.
      bool word = !key.empty() && key.size() <= 24;
      for (char c : key) word = word && word_char(c);
      return "the one query key is db (?db=N), got " + (word ? "'" + std::string(key) + "'" : std::string("another"));
    }
    if (seen) return "db is given twice (path and query, or twice in the query)";
    // Drops "db=" from the pair. The min() matters for a bare "db": substr(3) on two bytes would
    // throw, whereas substr(2) gives an empty text, reported as "nothing".
    if (auto f = db_fault(pair.substr(std::min<size_t>(3, pair.size())), s)) return f;
    seen = true;
  }
  return std::nullopt;
}

// Cuts the text from the outside in. "u:p@h:6380/2" has authority "u:p@h:6380" and rest "/2"; the
// authority then splits at '@' into user info and host. The authority ends at the first '/' or
// '?', so a password holding either must escape it.
Parsed parse_tcp(std::string_view rest, RedisSettings s) {
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' is the separator, so an unescaped '@' inside the password still parses; a host
  // cannot hold one.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos && !parse_userinfo(authority.substr(0, at), s)) {
    return fault("user or password holds a broken %-escape");
  }
  if (auto f = host_port_fault(at == std::string_view::npos ? authority : authority.substr(at + 1), s)) return fault(*f);
  const size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  bool db_given = false;
  // A lone "/" names no database, so "/?db=3" is not a duplicate.
  if (path.size() > 1) {
    if (auto f = db_fault(path.substr(1), s)) return fault(*f);
    db_given = true;
  }
  if (auto f = query_fault(query, db_given, s)) return fault(*f);
  return s;
}

Parsed parse_unix(std::string_view rest, RedisSettings s) {
  s.transport = RedisSettings::Transport::Unix;
  constexpr std::string_view kNoPath = "unix:// URL must name an absolute socket path (unix:///run/redis.sock)";
  if (rest.empty()) return fault(kNoPath);
  if (rest.front() != '/') {
    // The first '@' here, unlike in parse_tcp(), because a socket path may hold one itself.
    const size_t at = rest.find('@');
    if (at == std::string_view::npos) return fault(kNoPath);
    if (!parse_userinfo(rest.substr(0, at), s)) return fault("user or password holds a broken %-escape");
    rest = rest.substr(at + 1);
    if (rest.empty() || rest.front() != '/') return fault(kNoPath);
  }
  // The query is cut off before decoding, so a path can contain '?' as %3F.
  const size_t q = rest.find('?');
  auto path = percent_decode(rest.substr(0, q));
  if (!path) return fault("socket path holds a broken %-escape");
  // A bare "/" is a directory, not a socket.
  if (path->size() < 2) return fault(kNoPath);
  // The caller's scan sees only raw bytes, so a NUL written as %00 first appears after decoding.
  // It would end the path early wherever the path is used as a C string.
  if (path->find('\0') != std::string::npos) return fault("socket path holds a NUL (%00)");
  s.path = std::move(*path);
  if (auto f = query_fault(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1), false, s)) {
    return fault(*f);
  }
  return s;
}

}  // namespace

Parsed parse_redis_url(std::string_view url) {
  if (url.empty()) return fault("the URL is empty");
  for (size_t i = 0; i < url.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ' ') return fault("holds a space at byte " + std::to_string(i) + " (a URL holds none; %20 in a path)");
    if (c < 0x20 || c == 0x7f) return fault("holds a control character at byte " + std::to_string(i));
  }
  if (url.find('#') != std::string_view::npos) return fault("must not have a fragment ('#'; %23 in a password)");
  RedisSettings s;
  const auto starts = [&](std::string_view p) { return url.substr(0, p.size()) == p; };
  if (starts("redis://")) return parse_tcp(url.substr(8), s);
  if (starts("rediss://")) {
    s.tls = true;
    return parse_tcp(url.substr(9), s);
  }
  if (starts("unix://")) return parse_unix(url.substr(7), s);
  if (starts("redis+unix://")) return parse_unix(url.substr(13), s);
  return fault("must start with redis://, rediss://, unix:// or redis+unix://");
}

std::optional<std::string> redis_url_fault(std::string_view url) {
  auto parsed = parse_redis_url(url);
  if (parsed) return std::nullopt;
  // Each failure of parse_redis_url() is built by fault(), so the lead-in and its ": " are there
  // to remove.
  return parsed.error().substr(kRedisUrlDidNotParse.size() + 2);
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
  // Only an IPv6 host holds a ':' after parsing, and without its brackets the port could not be
  // told from the address.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port) + '/' + std::to_string(db);
  return out;
}

}  // namespace tarvon
