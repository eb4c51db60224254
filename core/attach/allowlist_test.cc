/*
 * Pins down how an allowlist is read and matched. The tests go from parsing and its exact error
 * texts to host rules, the host-name grammar, address prefixes and the bit comparison beneath
 * them. Two helpers, parsed and ip, turn text into values and report a text that does not parse.
 * The matching tests build a fresh list for each row, so rows share no state.
 */
#include "core/attach/allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvon {
namespace {

// Uses EXPECT because a fatal ASSERT needs a function returning void. After a failed parse the
// test goes on with an empty list, which admits nothing.
Allowlist parsed(std::string_view text) {
  auto a = Allowlist::parse(text);
  EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error().text());
  return a ? *a : Allowlist();
}

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(AllowlistTest, ParsesEntriesInOrderAndNormalisesThem) {
  Allowlist a = parsed(" 10.0.0.0/8 ,.Example.NET,api.other.org ,");
  ASSERT_EQ(a.entries().size(), 3u);
  EXPECT_EQ(a.entries()[0].kind, AllowlistEntry::Kind::Network);
  EXPECT_EQ(a.entries()[0].prefix, 8);
  EXPECT_EQ(a.entries()[1].kind, AllowlistEntry::Kind::Suffix);
  EXPECT_EQ(a.entries()[1].name, "example.net");
  EXPECT_EQ(a.entries()[2].kind, AllowlistEntry::Kind::Host);
  EXPECT_EQ(a.entries()[2].name, "api.other.org");

  // A bare address gets the full width of its family, 128 or 32. A plus sign before the length is
  // accepted, so "+24" reads as 24.
  Allowlist bare = parsed("::1, 192.0.2.7, 1.2.3.4/+24");
  EXPECT_EQ(bare.entries()[0].prefix, 128);
  EXPECT_EQ(bare.entries()[1].prefix, 32);
  EXPECT_EQ(bare.entries()[2].prefix, 24);
}

TEST(AllowlistTest, RefusesEmptyAndMalformedEntries) {
  // The rows separate the stages: 33 reads as a number and then exceeds /32, while 256 is above
  // the 255 that the number reader takes and so gets the other message. A suffix error quotes the
  // whole entry first and then the name without its dot.
  const std::pair<std::string, std::string> cases[] = {
      {"", "allowlist is empty"},
      {" , ,\t\n,", "allowlist is empty"},
      {"10.0.0.0/33", "malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this address family"},
      {"::/129", "malformed allowlist entry '::/129': prefix /129 exceeds /128 for this address family"},
      {"10.0.0.0/", "malformed allowlist entry '10.0.0.0/': '' is not a valid prefix length"},
      {"10.0.0.0/x", "malformed allowlist entry '10.0.0.0/x': 'x' is not a valid prefix length"},
      {"10.0.0.0/-1", "malformed allowlist entry '10.0.0.0/-1': '-1' is not a valid prefix length"},
      {"10.0.0.0/256", "malformed allowlist entry '10.0.0.0/256': '256' is not a valid prefix length"},
      {"10.0.0.0/ 8", "malformed allowlist entry '10.0.0.0/ 8': ' 8' is not a valid prefix length"},
      {"10.0.0.0/8/9", "malformed allowlist entry '10.0.0.0/8/9': a CIDR entry takes exactly one '/'"},
      {"example.net/8", "malformed allowlist entry 'example.net/8': 'example.net' is not an IP address"},
      // Names are host names: no wildcard, no empty label, nothing but letters, digits, '-' and '_'.
      {"**", "malformed allowlist entry '**': '**' is not a host name (letters, digits, '-' and '_' in labels "
             "joined by dots; no wildcards)"},
      {"*.example.net", "malformed allowlist entry '*.example.net': '*.example.net' is not a host name (letters, "
                        "digits, '-' and '_' in labels joined by dots; no wildcards)"},
      {".*.example.net", "malformed allowlist entry '.*.example.net': '*.example.net' is not a host name (letters, "
                         "digits, '-' and '_' in labels joined by dots; no wildcards)"},
      {"example.net.", "malformed allowlist entry 'example.net.': 'example.net.' is not a host name (letters, "
                       "digits, '-' and '_' in labels joined by dots; no wildcards)"},
      {"a..b", "malformed allowlist entry 'a..b': 'a..b' is not a host name (letters, digits, '-' and '_' in labels "
               "joined by dots; no wildcards)"},
      // A long entry is shown cut.
      {std::string(300, 'h'), "malformed allowlist entry '" + std::string(64, 'h') + "'... (300 bytes): '" +
                                  std::string(64, 'h') + "'... (300 bytes) is not a host name (letters, digits, '-' "
                                  "and '_' in labels joined by dots; no wildcards)"},
      // The first malformed entry ends the parse; the later one is never looked at.
      {"ok.example, . , 10.0.0.0/99", "malformed allowlist entry '.': a suffix rule needs a name after the leading dot"},
  };
  for (const auto& [text, want] : cases) {
    auto a = Allowlist::parse(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().text(), want) << text;
  }
}

TEST(AllowlistTest, MatchesHostsByExactAndSuffixRules) {
  struct Case {
    std::string list, host;
    bool allowed;
  };
  // Rules are tried next to their near misses: a suffix covers the name itself and deeper names,
  // an exact host does not cover "sub.api.example.net", and a second trailing dot is left over and
  // spoils the match. "[::1]" fails because the address parser takes no brackets.
  const Case cases[] = {
      {".example.net", "example.net", true},
      {".example.net", "a.example.net", true},
      {".example.net", "A.B.EXAMPLE.NET.", true},
      {".example.net", "badexample.net", false},
      {"Api.Example.Net", "api.example.net", true},
      {"Api.Example.Net", "api.example.net.", true},
      {"Api.Example.Net", "api.example.net..", false},
      {"Api.Example.Net", "sub.api.example.net", false},
      {"localhost, .example.net", "127.0.0.1", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.0.0.1.", true},
      {"::1", "::1", true},
      {"::1", "[::1]", false},
      {"10.0.0.0/8", "ten.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.list).allows_host(c.host), c.allowed) << c.list << " vs " << c.host;
  }
}

TEST(AllowlistTest, HostNamesAreDotSeparatedLabels) {
  // A label of 63 bytes is the longest that passes. "1.2.3" passes as well, since labels may be
  // all digits.
  for (const std::string& name : std::vector<std::string>{"localhost", "a", "api.example.net", "my_service", "x-1.Example.NET", "1.2.3",
                                 std::string(63, 'a') + ".b"}) {
    EXPECT_TRUE(is_host_name(name)) << name;
  }
  // The 64-byte label is one over the limit, and the two bytes after "caf" lie outside ASCII.
  for (const std::string& name : std::vector<std::string>{"", "*", "**", "*.a", "a..b", ".a", "a.", "-a", "a-", "a b", "a:1", "[::1]",
                                 "caf\xc3\xa9", std::string(64, 'a')}) {
    EXPECT_FALSE(is_host_name(name)) << name;
  }
  // 253 bytes in all at most.
  const std::string label(62, 'a');
  const std::string four = label + "." + label + "." + label + "." + label;  // 251 bytes
  // 251 + 2 is 253, the most allowed; the next check reaches 254. Labels of 62 bytes keep the
  // label limit out of it.
  EXPECT_TRUE(is_host_name(four + ".a"));
  EXPECT_FALSE(is_host_name(four + ".ab"));
}

TEST(AllowlistTest, MatchesAddressesByPrefix) {
  struct Case {
    std::string list, address;
    bool allowed;
  };
  // /9 and /33 end inside a byte: 127 and 128 differ in the ninth bit of the address, and 8000
  // sets the 33rd. A mapped candidate turns into IPv4 before the families are compared, so "::/0"
  // does not admit ::ffff:1.2.3.4.
  const Case cases[] = {
      {"10.0.0.1/8", "10.200.3.4", true},  // host bits of the entry are ignored
      {"10.0.0.1/8", "11.0.0.1", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"192.168.0.0/16", "::ffff:192.168.1.7", true},
      {"::ffff:192.168.1.7/128", "192.168.1.7", false},
      {"::ffff:192.168.1.7/32", "192.168.1.7", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"0.0.0.0/0", "::ffff:8.8.8.8", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "::ffff:1.2.3.4", false},
      {"::/0", "::1.2.3.4", true},          // IPv4-compatible stays IPv6
      {"1.2.3.4", "::1.2.3.4", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"example.net", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.list).allows_address(ip(c.address)), c.allowed) << c.list << " vs " << c.address;
  }
}

TEST(AllowlistTest, PrefixMatchesBitByBit) {
  const uint8_t a[4] = {10, 0b10110000, 0, 0};
  const uint8_t b[4] = {10, 0b10111111, 9, 9};
  EXPECT_TRUE(prefix_matches(a, b, 4, 0));
  // 12 bits are one whole byte and the four bits 1011, which agree.
  EXPECT_TRUE(prefix_matches(a, b, 4, 12));
  // The 13th bit is 0 in a and 1 in b.
  EXPECT_FALSE(prefix_matches(a, b, 4, 13));
  // 33 is more than the 32 bits there are, so even an array compared with itself does not match.
  EXPECT_FALSE(prefix_matches(a, a, 4, 33));
  EXPECT_TRUE(prefix_matches(a, a, 4, 32));
}

}  // namespace
}  // namespace tarvon
