// Allowlist: the outbound destinations a component may reach, written as
// comma-separated entries — an exact host ("api.example.net"), a suffix rule
// (".example.net": the name and every name under it) or a network ("10.0.0.0/8",
// "::1"). A host or suffix name must be a host name (is_host_name): there
// are no wildcards. Names compare ASCII-case-insensitively; a host's one trailing dot is
// dropped before comparing; an IPv4-mapped IPv6 address compares as IPv4.
//
// Built once by parse(), then only read: any number of threads may query it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvon {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  // The whole text as an IPv4 address, else as an IPv6 address (no brackets).
  static std::optional<IpAddress> parse(std::string_view text);
  // ::ffff:a.b.c.d becomes a.b.c.d; everything else is unchanged.
  IpAddress canonical() const;
  bool operator==(const IpAddress&) const = default;
};

// A host name as an allowlist entry or a broker address writes one: labels
// of 1 to 63 ASCII letters, digits, '-' and '_', none beginning or ending
// with '-', joined by single dots, at most 253 bytes in all. A name that is
// not one ("**", "*.example.net", "a..b") could never match a host.
bool is_host_name(std::string_view text);

// True when the first `prefix` bits of `a` and `b` (each `len` bytes) agree;
// false when `prefix` exceeds 8 x len.
bool prefix_matches(const uint8_t* a, const uint8_t* b, size_t len, unsigned prefix);

struct AllowlistEntry {
  enum class Kind : uint8_t { Host, Suffix, Network };
  Kind kind = Kind::Host;
  std::string name;  // Host, Suffix: lower-cased, without a suffix rule's dot
  IpAddress address;  // Network: as written, host bits included
  uint8_t prefix = 0;
  bool operator==(const AllowlistEntry&) const = default;
};

struct AllowlistError {
  bool empty = false;
  std::string entry;   // trimmed
  std::string reason;
  // "allowlist is empty" or "malformed allowlist entry '{}': {}".
  std::string text() const;
};

class Allowlist {
 public:
  static std::expected<Allowlist, AllowlistError> parse(std::string_view text);

  bool allows_host(std::string_view host) const;
  bool allows_address(const IpAddress& address) const;
  const std::vector<AllowlistEntry>& entries() const { return entries_; }

 private:
  std::vector<AllowlistEntry> entries_;
};

}  // namespace tarvon
