// ParsedUrl: an absolute URL read the way browsers read it (the WHATWG URL
// rules), for the outbound webhook. Debian packages no such parser, and a
// webhook's host must be judged exactly as the host it will connect to, so
// this one is ours.
//
// For the special schemes (http, https, ws, wss, ftp) the host is parsed in
// full: slashes and backslashes after the scheme are skipped, the last "@"
// ends the user information, the host is percent-decoded, turned to ASCII
// by IDNA (UTS 46, non-transitional, through libidn2), refused when it holds
// a forbidden character, and read as IPv4 when its last label is a number
// (hex "0x7f", octal "0177", short forms "127.1" and "2130706433" included).
// "[...]" is IPv6. Other schemes are read only as far as their scheme: the
// caller refuses them anyway.
//
// Path and query are kept with the characters the standard escapes
// percent-encoded and dot segments resolved; the fragment is dropped (it is
// never sent). Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/attach/allowlist.h"

namespace tarvon {

struct ParsedUrl {
  enum class HostKind : uint8_t { None, Name, Ipv4, Ipv6 };

  std::string scheme;  // lower case
  HostKind host_kind = HostKind::None;
  // Name: lower-case ASCII (international names in their xn-- form); Ipv4:
  // dotted decimal; Ipv6: the compressed form without brackets ("::1").
  std::string host;
  std::optional<IpAddress> address;  // Ipv4 and Ipv6 hosts
  std::string username;
  std::string password;
  std::optional<uint16_t> port;  // an explicit port other than the scheme's default
  std::string path = "/";        // percent-encoded, dot segments resolved
  std::optional<std::string> query;  // without its "?"

  bool has_userinfo() const { return !username.empty() || !password.empty(); }
  // The explicit port, else 80 for http and 443 for https.
  uint16_t effective_port() const;
  // "host" as a URL writes it: IPv6 in brackets.
  std::string host_for_url() const;
  // scheme "://" host [":" port] path ["?" query]: what the client requests.
  std::string request_url() const;
};

struct UrlError {
  bool empty_host = false;  // the standard's host-missing failure
  std::string text;         // "empty host", "invalid IPv4 address", ...
};

std::expected<ParsedUrl, UrlError> parse_url(std::string_view text);

// The standard's text form of an IPv6 address: lower-case hex pieces without
// leading zeros, the first longest run of two or more zero pieces as "::",
// never a dotted IPv4 tail.
std::string ipv6_text(const IpAddress& address);
// Dotted decimal of an IPv4 address, else ipv6_text.
std::string address_text(const IpAddress& address);

}  // namespace tarvon
