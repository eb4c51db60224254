#include "core/events/outbound/policy.h"

#include <array>
#include <cstring>
#include <optional>

#include "core/base/text_forms.h"
#include "core/base/utf8_chars.h"

namespace tarvon {

namespace {

IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

bool v4_never_routable(const IpAddress& a) {
  const auto& b = a.bytes;
  if (b[0] == 127) return true;                  // loopback
  if (b[0] >= 224 && b[0] <= 239) return true;   // multicast 224.0.0.0/4
  if (b[0] == 169 && b[1] == 254) return true;   // link-local
  if (a == v4(0, 0, 0, 0) || a == v4(255, 255, 255, 255)) return true;
  return a == v4(100, 100, 100, 200);            // a cloud metadata address
}

bool starts_with(const IpAddress& a, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t b : prefix) {
    if (a.bytes[i++] != b) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address carries, when it is of a form that
// reaches one: IPv4-mapped and -compatible, NAT64 (the well-known /96 and
// the local-use /48, whose IPv4 bits skip the u octet), 6to4 and Teredo
// (whose client address is stored inverted).
std::optional<IpAddress> embedded_ipv4(const IpAddress& a) {
  const auto& b = a.bytes;
  const bool zero10 = starts_with(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (zero10 && b[10] == 0xff && b[11] == 0xff) return v4(b[12], b[13], b[14], b[15]);
  if (zero10 && b[10] == 0 && b[11] == 0) return v4(b[12], b[13], b[14], b[15]);
  if (starts_with(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return v4(b[12], b[13], b[14], b[15]);
  if (starts_with(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return v4(b[6], b[7], b[9], b[10]);
  if (starts_with(a, {0x20, 0x02})) return v4(b[2], b[3], b[4], b[5]);
  if (starts_with(a, {0x20, 0x01, 0x00, 0x00})) {
    return v4(static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]), static_cast<uint8_t>(~b[14]),
              static_cast<uint8_t>(~b[15]));
  }
  return std::nullopt;
}

bool v6_never_routable(const IpAddress& a) {
  static const auto kMetadata = IpAddress::parse("fd00:ec2::254");
  IpAddress unspecified;
  unspecified.v6 = true;
  IpAddress loopback = unspecified;
  loopback.bytes[15] = 1;
  if (a == unspecified || a == loopback || a == *kMetadata) return true;
  if (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (a.bytes[0] == 0xff) return true;                                 // ff00::/8
  const auto inner = embedded_ipv4(a);
  return inner && v4_never_routable(*inner);
}

std::string_view drop_trailing_dot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

bool is_loopback_address(const IpAddress& address) {
  const IpAddress a = address.canonical();
  if (!a.v6) return a.bytes[0] == 127;
  IpAddress loopback;
  loopback.v6 = true;
  loopback.bytes[15] = 1;
  return a == loopback;
}

bool is_never_routable(const IpAddress& address) {
  return address.v6 ? v6_never_routable(address) : v4_never_routable(address);
}

bool address_allowed(const OutboundPolicy& policy, const IpAddress& address) {
  if (is_never_routable(address) && !(policy.allow_loopback && is_loopback_address(address))) return false;
  return policy.allowlist.allows_address(address);
}

bool url_host_allowed(const OutboundPolicy& policy, std::string_view host) {
  host = drop_trailing_dot(host);
  if (const auto ip = IpAddress::parse(host)) return address_allowed(policy, *ip);
  return policy.allowlist.allows_host(host);
}

bool is_allowed_loopback_host(std::string_view host, bool allow_loopback) {
  if (!allow_loopback) return false;
  host = drop_trailing_dot(host);
  if (const auto ip = IpAddress::parse(host)) return is_loopback_address(*ip);
  if (host.size() != 9) return false;
  for (size_t i = 0; i < 9; ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

std::string HttpSinkError::text() const {
  switch (kind_) {
    case Kind::EmptyUrl:
      return "url is empty";
    case Kind::UnusableUrl:
      return "url is not usable: " + detail_;
    case Kind::BadScheme:
      return "url scheme must be http or https, got " + shown_text(detail_);
    case Kind::MissingHost:
      return "url must include a hostname";
    case Kind::Userinfo:
      return "url must not carry userinfo";
    case Kind::HostNotAllowed:
      return "url host " + shown_text(detail_) + " is not on the allowlist";
    case Kind::CleartextNotAllowed:
      return "url host " + shown_text(detail_) +
             " must be reached over https; cleartext http is allowed only to a loopback host with allow_loopback";
    case Kind::ClientBuild:
      return "HTTP client could not be built: " + detail_;
  }
  return {};
}

std::expected<ParsedUrl, HttpSinkError> validate_sink_url(std::string_view url, const OutboundPolicy& policy) {
  using K = HttpSinkError::Kind;
  if (is_blank(url)) return std::unexpected(HttpSinkError(K::EmptyUrl));
  auto parsed = parse_url(url);
  if (!parsed) {
    if (parsed.error().empty_host) return std::unexpected(HttpSinkError(K::MissingHost));
    return std::unexpected(HttpSinkError(K::UnusableUrl, parsed.error().text));
  }
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return std::unexpected(HttpSinkError(K::BadScheme, parsed->scheme));
  }
  if (parsed->host_kind == ParsedUrl::HostKind::None || parsed->host.empty()) {
    return std::unexpected(HttpSinkError(K::MissingHost));
  }
  if (parsed->has_userinfo()) return std::unexpected(HttpSinkError(K::Userinfo));
  if (!url_host_allowed(policy, parsed->host)) return std::unexpected(HttpSinkError(K::HostNotAllowed, parsed->host));
  if (parsed->scheme == "http" && !is_allowed_loopback_host(parsed->host, policy.allow_loopback)) {
    return std::unexpected(HttpSinkError(K::CleartextNotAllowed, parsed->host));
  }
  return std::move(*parsed);
}

}  // namespace tarvon
