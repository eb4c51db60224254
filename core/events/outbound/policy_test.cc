#include "core/events/outbound/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvon {
namespace {

IpAddress ip(const char* text) {
  const auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}

OutboundPolicy policy(const char* allow, bool allow_loopback = false) {
  auto list = Allowlist::parse(allow);
  EXPECT_TRUE(list.has_value()) << allow;
  return OutboundPolicy{*list, allow_loopback};
}

struct RoutableRow {
  const char* address;
  bool never_routable;
};

TEST(OutboundPolicyTest, NeverRoutableTable) {
  const RoutableRow rows[] = {
      {"127.0.0.1", true},          {"127.255.0.9", true},      {"224.0.0.1", true},
      {"239.255.255.255", true},    {"169.254.169.254", true},  {"169.254.0.1", true},
      {"0.0.0.0", true},            {"255.255.255.255", true},  {"100.100.100.200", true},
      {"::", true},                 {"::1", true},              {"fe80::1", true},
      {"febf::1", true},            {"ff02::1", true},          {"fd00:ec2::254", true},
      {"::ffff:169.254.169.254", true}, {"::ffff:127.0.0.1", true},
      // ordinary: private ranges pass when the allowlist covers them
      {"10.0.0.5", false},          {"172.16.0.1", false},      {"192.168.1.1", false},
      {"100.64.0.1", false},        {"100.100.100.201", false}, {"0.0.0.1", false},
      {"223.255.255.255", false},   {"240.0.0.1", false},       {"169.253.1.1", false},
      {"fc00::1", false},           {"fd00:ec2::253", false},   {"fec0::1", false},
      {"2001:db8::1", false},       {"::ffff:10.0.0.5", false}, {"203.0.113.10", false},
      // IPv6 forms that carry an IPv4 address are judged by the IPv4 rules too
      {"::169.254.169.254", true},  {"::127.0.0.1", true},      {"::10.0.0.5", false},
      {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::7f00:1", true},  {"64:ff9b::a00:5", false},
      {"64:ff9b:1:a9fe:a9:fe00::", true}, {"64:ff9b:1:a00:5:0::", false},
      {"2002:a9fe:a9fe::1", true},  {"2002:e000:1::", true},    {"2002:a00:5::1", false},
      {"2001:0:4136:e378:8000:63bf:5601:5601", true},  // Teredo client 169.254.169.254 (inverted)
      {"2001:0:4136:e378:8000:63bf:f5ff:fffa", false},  // Teredo client 10.0.0.5
  };
  for (const RoutableRow& row : rows) {
    EXPECT_EQ(is_never_routable(ip(row.address)), row.never_routable) << row.address;
  }
}

TEST(OutboundPolicyTest, LoopbackAddressesAreExactlyTheThreeForms) {
  EXPECT_TRUE(is_loopback_address(ip("127.0.0.1")));
  EXPECT_TRUE(is_loopback_address(ip("127.9.9.9")));
  EXPECT_TRUE(is_loopback_address(ip("::1")));
  EXPECT_TRUE(is_loopback_address(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(ip("::127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(ip("64:ff9b::7f00:1")));
  EXPECT_FALSE(is_loopback_address(ip("128.0.0.1")));
}

TEST(OutboundPolicyTest, AddressAllowedNeedsTheAllowlistAndLoopbackItsSwitch) {
  EXPECT_TRUE(address_allowed(policy("10.0.0.0/8"), ip("10.1.2.3")));
  EXPECT_FALSE(address_allowed(policy("10.0.0.0/8"), ip("11.1.2.3")));
  EXPECT_FALSE(address_allowed(policy("169.254.0.0/16"), ip("169.254.169.254")));
  EXPECT_FALSE(address_allowed(policy("127.0.0.1"), ip("127.0.0.1")));
  EXPECT_TRUE(address_allowed(policy("127.0.0.1", true), ip("127.0.0.1")));
  EXPECT_FALSE(address_allowed(policy("10.0.0.0/8", true), ip("127.0.0.1")));
  // allow_loopback exempts loopback only, not the loopback carried by NAT64
  EXPECT_FALSE(address_allowed(policy("::/0", true), ip("64:ff9b::7f00:1")));
  EXPECT_FALSE(address_allowed(policy("::/0", true), ip("fe80::1")));
}

TEST(OutboundPolicyTest, LoopbackHostsForCleartext) {
  EXPECT_TRUE(is_allowed_loopback_host("127.0.0.1", true));
  EXPECT_TRUE(is_allowed_loopback_host("127.8.0.1.", true));
  EXPECT_TRUE(is_allowed_loopback_host("::1", true));
  EXPECT_TRUE(is_allowed_loopback_host("::ffff:7f00:1", true));
  EXPECT_TRUE(is_allowed_loopback_host("localhost", true));
  EXPECT_TRUE(is_allowed_loopback_host("LOCALHOST.", true));
  EXPECT_FALSE(is_allowed_loopback_host("localhost", false));
  EXPECT_FALSE(is_allowed_loopback_host("127.0.0.1", false));
  EXPECT_FALSE(is_allowed_loopback_host("localhost..", true));
  EXPECT_FALSE(is_allowed_loopback_host("my.localhost", true));
  EXPECT_FALSE(is_allowed_loopback_host("10.0.0.1", true));
}

struct UrlRow {
  const char* url;
  const char* allow;
  bool allow_loopback;
  const char* error;  // nullptr: accepted
};

TEST(OutboundPolicyTest, ValidateSinkUrlTable) {
  const char* kMetaNotAllowed = "url host '169.254.169.254' is not on the allowlist";
  const UrlRow rows[] = {
      // metadata and special literals stay refused even when allowed
      {"https://169.254.169.254/latest", "169.254.169.254", false, kMetaNotAllowed},
      {"https://169.254.169.254/latest", "169.254.0.0/16", true, kMetaNotAllowed},
      {"https://100.100.100.200/", "100.100.100.200", false, "url host '100.100.100.200' is not on the allowlist"},
      {"https://[fd00:ec2::254]/", "fd00:ec2::254", false, "url host 'fd00:ec2::254' is not on the allowlist"},
      {"https://[::ffff:169.254.169.254]/", "::ffff:169.254.169.254", false,
       "url host '::ffff:a9fe:a9fe' is not on the allowlist"},
      {"https://0.0.0.0/", "0.0.0.0", false, "url host '0.0.0.0' is not on the allowlist"},
      {"https://255.255.255.255/", "255.255.255.255", false, "url host '255.255.255.255' is not on the allowlist"},
      {"https://224.0.0.1/", "224.0.0.0/4", false, "url host '224.0.0.1' is not on the allowlist"},
      {"https://[64:ff9b::a9fe:a9fe]/", "64:ff9b::/96", false,
       "url host '64:ff9b::a9fe:a9fe' is not on the allowlist"},
      // loopback with and without allow_loopback or an allow entry
      {"http://127.0.0.1:8080/hook", "127.0.0.1", true, nullptr},
      {"http://127.0.0.1:8080/hook", "127.0.0.1", false, "url host '127.0.0.1' is not on the allowlist"},
      {"http://127.0.0.1:8080/hook", "10.0.0.0/8", true, "url host '127.0.0.1' is not on the allowlist"},
      {"http://[::1]:9/x", "::1", true, nullptr},
      {"http://[::1]:9/x", "::1", false, "url host '::1' is not on the allowlist"},
      {"http://[0:0::1]:9/x", "10.0.0.1", true, "url host '::1' is not on the allowlist"},
      {"http://localhost:9/", "localhost", true, nullptr},
      {"http://LOCALHOST.:9/", "localhost", true, nullptr},
      {"http://localhost:9/", "127.0.0.1", true, "url host 'localhost' is not on the allowlist"},
      {"http://localhost:9/", "localhost", false,
       "url host 'localhost' must be reached over https; cleartext http is allowed only to a loopback host with "
       "allow_loopback"},
      // cleartext to a public name; the same over https
      {"http://hooks.example.net/in", "hooks.example.net", false,
       "url host 'hooks.example.net' must be reached over https; cleartext http is allowed only to a loopback host "
       "with allow_loopback"},
      {"https://hooks.example.net/in", "hooks.example.net", false, nullptr},
      {"https://HOOKS.Example.NET./in", ".example.net", false, nullptr},
      // CIDR admits addresses, never a name
      {"https://10.1.2.3/", "10.0.0.0/8", false, nullptr},
      {"https://hooks.internal/", "10.0.0.0/8", false, "url host 'hooks.internal' is not on the allowlist"},
      // userinfo, scheme, blanks, no host, no scheme
      {"https://user@hooks.example.net/", "hooks.example.net", false, "url must not carry userinfo"},
      {"https://user:pw@hooks.example.net/", "hooks.example.net", false, "url must not carry userinfo"},
      {"https://:pw@hooks.example.net/", "hooks.example.net", false, "url must not carry userinfo"},
      {"ftp://hooks.example.net/", "hooks.example.net", false, "url scheme must be http or https, got 'ftp'"},
      {"mailto:ops@example.net", "example.net", false, "url scheme must be http or https, got 'mailto'"},
      {"   ", "example.net", false, "url is empty"},
      {"", "example.net", false, "url is empty"},
      {"https://", "example.net", false, "url must include a hostname"},
      {"https://user@/x", "example.net", false, "url must include a hostname"},
      {"hooks.example.net/in", "hooks.example.net", false, "url is not usable: relative URL without a base"},
      {"https://hooks.example.net:99999/", "hooks.example.net", false, "url is not usable: invalid port number"},
      {"https://[::1/", "::1", true, "url is not usable: invalid IPv6 address"},
      {"https://hooks example.net/", "hooks.example.net", false, "url is not usable: invalid domain character"},
      {"https://1.2.3.256/", "1.2.3.0/24", false, "url is not usable: invalid IPv4 address"},
  };
  for (const UrlRow& row : rows) {
    const auto got = validate_sink_url(row.url, policy(row.allow, row.allow_loopback));
    if (row.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << row.url << ": " << (got ? "" : got.error().text());
    } else {
      ASSERT_FALSE(got.has_value()) << row.url;
      EXPECT_EQ(got.error().text(), row.error) << row.url;
    }
  }
}

struct HostFormRow {
  const char* url;
  const char* host;
};

TEST(OutboundPolicyTest, HostFormsAreJudgedAsTheAddressTheyName) {
  const HostFormRow rows[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.01/", "127.0.0.1"},
      {"http://127.0.0.1./", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]/", "::1"},
  };
  for (const HostFormRow& row : rows) {
    const auto refused = validate_sink_url(row.url, policy("10.0.0.0/8", true));
    ASSERT_FALSE(refused.has_value()) << row.url;
    EXPECT_EQ(refused.error().text(), "url host '" + std::string(row.host) + "' is not on the allowlist");
    const auto accepted = validate_sink_url(row.url, policy(row.host, true));
    ASSERT_TRUE(accepted.has_value()) << row.url;
    EXPECT_EQ(accepted->host, row.host);
  }
}

TEST(OutboundPolicyTest, AnInternationalNameIsJudgedInItsAsciiForm) {
  const auto url = validate_sink_url("https://Bücher.example/hook", policy("xn--bcher-kva.example"));
  ASSERT_TRUE(url.has_value()) << url.error().text();
  EXPECT_EQ(url->host, "xn--bcher-kva.example");
  EXPECT_EQ(url->request_url(), "https://xn--bcher-kva.example/hook");
  const auto refused = validate_sink_url("https://bücher.example/", policy("other.example"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "url host 'xn--bcher-kva.example' is not on the allowlist");
}

TEST(OutboundPolicyTest, TheRequestKeepsPortPathAndQuery) {
  const auto url = validate_sink_url("HTTP://127.0.0.1:8080/a/./b/../c d?x=1 2&token=t#frag", policy("127.0.0.1", true));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->request_url(), "http://127.0.0.1:8080/a/c%20d?x=1%202&token=t");
  EXPECT_EQ(url->effective_port(), 8080);
  const auto v6 = validate_sink_url("https://[::1]:443", policy("::1", true));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->request_url(), "https://[::1]/");
  EXPECT_EQ(v6->effective_port(), 443);
}

}  // namespace
}  // namespace tarvon
