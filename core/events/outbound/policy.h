// The outbound policy of one webhook sink: which destinations it may reach.
//
// A destination must be named by the sink's allowlist, and some addresses
// are never a destination whatever the allowlist says: loopback, link-local,
// multicast, the unspecified and broadcast addresses and the cloud metadata
// addresses (169.254.169.254, 100.100.100.200, fd00:ec2::254). Loopback is
// the one exception, and only with allow_loopback. IPv6 addresses that
// carry an IPv4 address (IPv4-mapped and -compatible, NAT64, 6to4, Teredo)
// are judged by the IPv4 rules as well, since a NAT64 gateway turns
// 64:ff9b::a9fe:a9fe into 169.254.169.254. Cleartext http goes only to a
// loopback host, and only with allow_loopback.
//
// The same policy judges the URL when the sink is built and every address a
// name resolves to (resolver.h). Pure functions; the policy is immutable
// and shared read-only by any number of threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/attach/allowlist.h"
#include "core/events/outbound/url.h"

namespace tarvon {

struct OutboundPolicy {
  Allowlist allowlist;
  bool allow_loopback = false;  // loopback destinations, and cleartext http to them
};

using SharedOutboundPolicy = std::shared_ptr<const OutboundPolicy>;

// 127.0.0.0/8, ::1, and ::ffff:127.x.y.z.
bool is_loopback_address(const IpAddress& address);

// Never a valid destination (see the top of this file).
bool is_never_routable(const IpAddress& address);

// For an address that stands literally as the URL's host: not never-routable
// (unless it is loopback and allow_loopback is set), and covered by an
// address or network entry of the allowlist.
bool address_allowed(const OutboundPolicy& policy, const IpAddress& address);

// A URL host text (one trailing "." ignored): an IP literal by
// address_allowed; a name by the allowlist's name and suffix rules only (an
// IP or CIDR entry never admits a name; its addresses are judged when it is
// resolved).
bool url_host_allowed(const OutboundPolicy& policy, std::string_view host);

// Whether cleartext http may go to this host: allow_loopback is set and the
// host is a loopback literal or "localhost" (any ASCII case, one trailing
// "." ignored).
bool is_allowed_loopback_host(std::string_view host, bool allow_loopback);

// Why a webhook sink could not be built; text() is its message.
class HttpSinkError {
 public:
  enum class Kind : uint8_t {
    EmptyUrl,             // "url is empty"
    UnusableUrl,          // "url is not usable: {parser's text}"
    BadScheme,            // "url scheme must be http or https, got '{scheme}'"
    MissingHost,          // "url must include a hostname"
    Userinfo,             // "url must not carry userinfo"
    HostNotAllowed,       // "url host '{host}' is not on the allowlist"
    CleartextNotAllowed,  // "url host '{host}' must be reached over https; ..."
    ClientBuild,          // "HTTP client could not be built: {client's text}"
  };

  HttpSinkError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;  // the parser's text, the scheme, the host or the client's text
};

// The sink's URL, checked in a fixed order (blank, parse, scheme, host,
// userinfo, allowlist, cleartext); the first failure decides. Port, path,
// query are not restricted. Messages name the host, never the path or query.
std::expected<ParsedUrl, HttpSinkError> validate_sink_url(std::string_view url, const OutboundPolicy& policy);

}  // namespace tarvon
