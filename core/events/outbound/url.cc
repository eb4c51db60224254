/*
 * Reads URL text from left to right into a ParsedUrl and writes the parts back as text. parse_url
 * cleans the input, takes off scheme, user information, host, port, path and query, and returns at
 * the first step that fails. parse_host takes bracketed text as IPv6; anything else is decoded,
 * made ASCII and checked before its last label decides between IPv4 and a name. Addresses are
 * written anew by ipv6_text and address_text, so different spellings of one address come out the
 * same.
 */
#include "core/events/outbound/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstdio>
#include <vector>

#include "core/base/utf8_chars.h"

namespace tarvon {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::unexpected<UrlError> fail(std::string text) { return std::unexpected(UrlError{false, std::move(text)}); }
std::unexpected<UrlError> empty_host() { return std::unexpected(UrlError{true, "empty host"}); }

// Leading and trailing C0 controls and spaces go; tabs and line breaks
// anywhere go too (the standard's first steps).
std::string strip_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// parse_url uses this to drop a port that equals the default and effective_port to fill it back
// in, so both must go by the same table.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One pass only: "%2561" becomes "%61" and is not decoded again. A "%" without two hex digits
// after it is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Forbidden domain code points of the standard (ASCII ones; anything else
// has been through IDNA by then).
bool forbidden_in_domain(unsigned char c) {
  // Runs on the decoded host, so an escaped delimiter such as "%2F" is caught as "/", and a "%"
  // that is left after decoding is refused too.
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: "0x.." hex, "0.." octal, else decimal; nullopt when it is
// not a number at all.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // The prefix sets the radix and is removed: "0x7f" leaves "7f" = 127, "0177" leaves "177" = 127.
  // A lone "0" has no second character and stays decimal.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix != 16 && is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // far beyond any part; stays out of range
  }
  return v;
}

// Returns at least one part, even for empty input, so callers may use back() without a check.
// Adjacent or trailing dots give empty parts: "1.2." becomes "1", "2", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The standard's "ends in a number": the last label (one empty trailing
// label ignored) is all digits, or 0x followed by hex digits.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Only the digits count here, not whether the number is valid: "a.09" ends in a number, so
  // parse_host then refuses it as bad IPv4 instead of taking it as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

std::optional<IpAddress> parse_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    if (p.empty()) return std::nullopt;
    const auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all bytes the earlier parts leave: 32 bits when alone, 24 after one part,
  // 8 after three. For "127.1" last_bits is 24 and the value is 1 + (127 << 24), which is
  // 127.0.0.1.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (uint64_t{1} << last_bits)) return std::nullopt;
  uint64_t value = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  IpAddress a;
  for (int i = 0; i < 4; ++i) a.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  return a;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_ace_label(std::string_view lowered) {
  for (std::string_view label : split_dots(lowered)) {
    if (label.starts_with("xn--")) return true;
  }
  return false;
}

// Plain ASCII hosts skip libidn2. An "xn--" label does go through it although it is ASCII, because
// its encoded form has to be checked as an international name.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& decoded) {
  std::string lowered(decoded);
  for (char& c : lowered) c = lower(c);
  if (is_ascii(lowered) && !has_ace_label(lowered)) return lowered;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return fail("invalid international domain name");
  std::string ascii(out);
  idn2_free(out);
  for (char& c : ascii) c = lower(c);
  return ascii;
}

struct Host {
  ParsedUrl::HostKind kind;
  std::string text;
  std::optional<IpAddress> address;
};

std::expected<Host, UrlError> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 3) return fail("invalid IPv6 address");
    IpAddress a;
    a.v6 = true;
    const std::string inner(input.substr(1, input.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), a.bytes.data()) != 1) return fail("invalid IPv6 address");
    return Host{ParsedUrl::HostKind::Ipv6, ipv6_text(a), a};
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return empty_host();
  for (char c : *ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  if (ends_in_number(*ascii)) {
    const auto v4 = parse_ipv4_host(*ascii);
    if (!v4) return fail("invalid IPv4 address");
    return Host{ParsedUrl::HostKind::Ipv4, address_text(*v4), *v4};
  }
  return Host{ParsedUrl::HostKind::Name, std::move(*ascii), std::nullopt};
}

void percent_encode_into(std::string& out, std::string_view s, bool (*encode)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // As a signed char, a byte from 0x80 up would be negative and index kHex out of bounds. 0xE9
    // is written as "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (encode(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

bool path_encoded(unsigned char c) {
  // A "%" is not in the set, so escapes already in the input are kept and not encoded twice. Bytes
  // above 0x7e are, so UTF-8 text is escaped byte by byte.
  return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool query_encoded(unsigned char c) {
  return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// The range from "[" to "^" also covers the backslash and "]". Escaping the delimiters keeps an
// "@" or ":" inside a name or password from being read as one.
bool userinfo_encoded(unsigned char c) { return path_encoded(c) || c == '/' || c == ':' || c == ';' || c == '='
                                                || c == '@' || (c >= '[' && c <= '^') || c == '|'; }

// Escaped dots count as dots, so "a/%2e%2e/b" resolves to "/b" just as "a/../b" does.
bool single_dot(std::string_view s) { return s == "." || equals_ascii_lowercase(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ascii_lowercase(s, ".%2e") || equals_ascii_lowercase(s, "%2e.") || equals_ascii_lowercase(s, "%2e%2e");
}

// `rest` is what follows the "/" (or "\") that ends the authority.
std::string parse_path(std::string_view rest) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find_first_of("/\\", start);
    const std::string_view seg = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (double_dot(seg)) {
      // Going up from the root stays at the root: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment behind, which keeps the closing slash:
      // "a/b/.." and "a/." both give "/a/".
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, seg, path_encoded);
      out.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const std::string& seg : out) path += "/" + seg;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string ipv6_text(const IpAddress& address) {
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) {
    pieces[i] = static_cast<uint16_t>(address.bytes[static_cast<size_t>(2 * i)] << 8 |
                                      address.bytes[static_cast<size_t>(2 * i + 1)]);
  }
  // Starting at length 1 keeps a single zero piece written out, and the strict comparison below
  // keeps the first of equal runs. 1:0:0:2:0:0:0:3 picks best = 4 and best_len = 3 and comes out
  // as 1:0:0:2::3.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so one more completes the "::"; a
      // run at the start has to write both.
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  return out;
}

std::string address_text(const IpAddress& address) {
  if (address.v6) return ipv6_text(address);
  return std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
         std::to_string(address.bytes[2]) + "." + std::to_string(address.bytes[3]);
}

uint16_t ParsedUrl::effective_port() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string ParsedUrl::host_for_url() const { return host_kind == HostKind::Ipv6 ? "[" + host + "]" : host; }

// User information is left out, and so is a default port, which parse_url does not store.
std::string ParsedUrl::request_url() const {
  std::string out = scheme + "://" + host_for_url();
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::expected<ParsedUrl, UrlError> parse_url(std::string_view text) {
  const std::string input = strip_input(text);
  std::string_view s = input;

  // Scheme: an ASCII letter, then letters, digits, "+", "-", ".", then ":".
  size_t colon = 0;
  if (s.empty() || !is_alpha(s[0])) return fail("relative URL without a base");
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return fail("relative URL without a base");
  ParsedUrl url;
  url.scheme.assign(s.substr(0, colon));
  for (char& c : url.scheme) c = lower(c);
  s.remove_prefix(colon + 1);
  if (!is_special(url.scheme)) return url;  // read no further: only http and https are served

  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  // The authority ends at the first of these characters, and rest keeps it as its own first
  // character; a backslash counts as a slash.
  const size_t auth_end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, auth_end);
  std::string_view rest = auth_end == std::string_view::npos ? std::string_view{} : s.substr(auth_end);

  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // The first colon splits, so "a:b:c@host" gives username "a" and password "b%3Ac"; an "@"
    // before the last one is escaped as "%40".
    const size_t sep = info.find(':');
    percent_encode_into(url.username, info.substr(0, sep), userinfo_encoded);
    if (sep != std::string_view::npos) percent_encode_into(url.password, info.substr(sep + 1), userinfo_encoded);
    authority.remove_prefix(at + 1);
  }

  // The port starts at the first ":" outside brackets.
  size_t port_sep = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" port_sep is 5.
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_sep = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_sep);
  if (host_text.empty()) return empty_host();
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host_kind = host->kind;
  url.host = std::move(host->text);
  url.address = host->address;

  if (port_sep != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_sep + 1);
    if (!digits.empty()) {
      uint32_t port = 0;
      for (char c : digits) {
        if (!is_digit(c)) return fail("invalid port number");
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so port cannot overflow however many digits follow. Leading
        // zeros are accepted: "00080" is 80.
        if (port > 65535) return fail("invalid port number");
      }
      // https with ":443" stores no port, while http with ":443" stores 443. An empty port, as in
      // "host:", is skipped above and stores none either.
      if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
    }
  }

  // Path, then query; the fragment is dropped.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view path_text = rest;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    path_text = rest.substr(0, q);
    std::string query;
    percent_encode_into(query, rest.substr(q + 1), query_encoded);
    url.query = std::move(query);
  }
  // path_text still starts with the slash or backslash that ended the authority, which parse_path
  // does not expect. With "?q" directly after the host it is empty and the path is "/".
  url.path = path_text.empty() ? "/" : parse_path(path_text.substr(1));
  return url;
}

}  // namespace tarvon
