/*
 * Decides whether a destination is on a comma-separated list. Allowlist::parse cuts the text into
 * pieces, and parse_entry turns each into a network, a suffix or an exact host, with names
 * lower-cased so that later comparisons are plain. Queries then walk the entries in order and stop
 * at the first match: allows_host compares names and hands an IP literal to allows_address, which
 * compares address bits through prefix_matches. Nothing here resolves names, so a network entry
 * does not match a host name.
 */
#include "core/attach/allowlist.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/base/text_forms.h"

namespace tarvon {

namespace {

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone and ignores the locale; other bytes pass through.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first 96 bits of an IPv4-mapped IPv6 address; the IPv4 address itself sits in the last 4
// bytes.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// IPv4 is tried first and fills 4 bytes; the other 12 stay zero, so the defaulted operator== can
// compare whole arrays.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

IpAddress IpAddress::canonical() const {
  if (!v6 || std::memcmp(bytes.data(), kMappedPrefix, 12) != 0) return *this;
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

bool prefix_matches(const uint8_t* a, const uint8_t* b, size_t len, unsigned prefix) {
  if (prefix > 8 * len) return false;
  const size_t whole = prefix / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = prefix % 8;
  // With prefix 32 and len 4, whole is 4 and a[whole] would lie past the end; this return keeps it
  // unread.
  if (rest == 0) return true;
  return (a[whole] >> (8 - rest)) == (b[whole] >> (8 - rest));
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const size_t end = dot == std::string_view::npos ? text.size() : dot;
    const std::string_view label = text.substr(start, end - start);
    // A leading, doubled or trailing dot yields an empty label and fails here. For "a." the last
    // round has start equal to the size, which substr accepts.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string AllowlistError::text() const {
  if (empty) return "allowlist is empty";
  return "malformed allowlist entry " + shown_text(entry) + ": " + reason;
}

namespace {

std::string not_a_host_name(std::string_view name) {
  return shown_text(name) + " is not a host name (letters, digits, '-' and '_' in labels joined by dots; no wildcards)";
}

std::expected<AllowlistEntry, std::string> parse_entry(std::string_view piece) {
  AllowlistEntry e;
  if (size_t slash = piece.find('/'); slash != std::string_view::npos) {
    const std::string_view addr = piece.substr(0, slash);
    const std::string_view len = piece.substr(slash + 1);
    if (len.find('/') != std::string_view::npos) return std::unexpected("a CIDR entry takes exactly one '/'");
    const auto ip = IpAddress::parse(addr);
    if (!ip) return std::unexpected(shown_text(addr) + " is not an IP address");
    // Up to 255 reads as a length (which may still be too wide); a larger
    // number is no prefix length at all.
    const auto prefix = parse_unsigned_decimal(len, 255);
    if (!prefix) return std::unexpected(shown_text(len) + " is not a valid prefix length");
    const unsigned width = ip->v6 ? 128 : 32;
    if (*prefix > width) {
      return std::unexpected("prefix /" + std::to_string(*prefix) + " exceeds /" + std::to_string(width) +
                             " for this address family");
    }
    e.kind = AllowlistEntry::Kind::Network;
    e.address = *ip;
    e.prefix = *prefix;
    return e;
  }
  if (const auto ip = IpAddress::parse(piece)) {
    e.kind = AllowlistEntry::Kind::Network;
    e.address = *ip;
    e.prefix = ip->v6 ? 128 : 32;
    return e;
  }
  if (piece.starts_with('.')) {
    if (piece.size() == 1) return std::unexpected("a suffix rule needs a name after the leading dot");
    if (!is_host_name(piece.substr(1))) return std::unexpected(not_a_host_name(piece.substr(1)));
    e.kind = AllowlistEntry::Kind::Suffix;
    e.name = lower_ascii(piece.substr(1));
    return e;
  }
  if (!is_host_name(piece)) return std::unexpected(not_a_host_name(piece));
  e.kind = AllowlistEntry::Kind::Host;
  e.name = lower_ascii(piece);
  return e;
}

}  // namespace

std::expected<Allowlist, AllowlistError> Allowlist::parse(std::string_view text) {
  Allowlist out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_blanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Blank pieces are skipped, so a trailing comma changes nothing; a list of nothing else ends
    // as the empty error below.
    if (!piece.empty()) {
      auto entry = parse_entry(piece);
      if (!entry) return std::unexpected(AllowlistError{false, std::string(piece), entry.error()});
      out.entries_.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.entries_.empty()) return std::unexpected(AllowlistError{true, {}, {}});
  return out;
}

bool Allowlist::allows_host(std::string_view host) const {
  std::string h = lower_ascii(host);
  // Comes before the IP check so that "127.0.0.1." counts as an address. One dot goes, no more.
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (const auto ip = IpAddress::parse(h)) return allows_address(*ip);
  for (const AllowlistEntry& e : entries_) {
    switch (e.kind) {
      case AllowlistEntry::Kind::Host:
        if (e.name == h) return true;
        break;
      case AllowlistEntry::Kind::Suffix:
        // The joined dot keeps "badexample.net" out of a rule for "example.net".
        if (e.name == h || h.ends_with("." + e.name)) return true;
        break;
      case AllowlistEntry::Kind::Network:
        break;
    }
  }
  return false;
}

bool Allowlist::allows_address(const IpAddress& address) const {
  const IpAddress candidate = address.canonical();
  for (const AllowlistEntry& e : entries_) {
    if (e.kind != AllowlistEntry::Kind::Network) continue;
    const IpAddress net = e.address.canonical();
    if (net.v6 != candidate.v6) continue;
    if (prefix_matches(net.bytes.data(), candidate.bytes.data(), candidate.v6 ? 16 : 4, e.prefix)) return true;
  }
  return false;
}

}  // namespace tarvon
