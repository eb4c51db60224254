/*
 * Checks parse_attach_address from both sides: texts that must parse, with the kind, target and
 * display form each one yields, and texts that must be refused, with their exact error text. Both
 * tests walk a table, and the failure messages carry the input, so a new form needs just one more
 * row.
 */
#include "core/attach/address.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

using Kind = AttachAddress::Kind;

TEST(AttachAddressTest, ParsesEveryForm) {
  struct Case {
    std::string input;
    Kind kind;
    std::string target;
    std::string display;
  };
  const Case cases[] = {
      {"  127.0.0.1:7000\t", Kind::Tcp, "127.0.0.1:7000", "tcp://127.0.0.1:7000"},
      {"\u00A0tcp://sched.example:7000\u3000", Kind::Tcp, "sched.example:7000", "tcp://sched.example:7000"},
      {":7000", Kind::Tcp, "127.0.0.1:7000", "tcp://127.0.0.1:7000"},
      {"tcp://:7000", Kind::Tcp, "127.0.0.1:7000", "tcp://127.0.0.1:7000"},
      {"tls://:7443", Kind::Tls, "127.0.0.1:7443", "tls://127.0.0.1:7443"},
      {"tls://[::1]:7443", Kind::Tls, "[::1]:7443", "tls://[::1]:7443"},
      {"tls://sched.example:7443", Kind::Tls, "sched.example:7443", "tls://sched.example:7443"},
      {"[fe80::1]:9", Kind::Tcp, "[fe80::1]:9", "tcp://[fe80::1]:9"},
      {"host:notaport", Kind::Tcp, "host:notaport", "tcp://host:notaport"},
      {"unix:/run/x.sock", Kind::Unix, "/run/x.sock", "unix:/run/x.sock"},
      {"unix:relative dir/s.sock", Kind::Unix, "relative dir/s.sock", "unix:relative dir/s.sock"},
      // Only the lower-case prefix names a unix socket; this one is a host:port text.
      {"UNIX:/run/x.sock", Kind::Tcp, "UNIX:/run/x.sock", "tcp://UNIX:/run/x.sock"},
  };
  for (const Case& c : cases) {
    auto got = parse_attach_address(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().text;
    EXPECT_EQ(got->kind, c.kind) << c.input;
    EXPECT_EQ(got->target, c.target) << c.input;
    EXPECT_EQ(got->display(), c.display) << c.input;
  }
}

TEST(AttachAddressTest, RefusesBadFormsWithTheirTexts) {
  // Starts with the closing quote, so a row supplies the opening quote and the trimmed input:
  // "'7000" + no_port.
  const std::string no_port = "' has no port — an attach address looks like host:port or unix:/run/tarvon.sock";
  const std::pair<std::string, std::string> cases[] = {
      {"", "an attach address must not be empty"},
      {" \t\u2003 ", "an attach address must not be empty"},
      {"unix:", "a unix attach address needs a socket path, e.g. unix:/run/tarvon.sock"},
      {"  unix:  ", "a unix attach address needs a socket path, e.g. unix:/run/tarvon.sock"},
      {"localhost", "'localhost" + no_port},
      {"7000", "'7000" + no_port},
      {"tcp://", "'tcp://" + no_port},
      {" tls://sched.example ", "'tls://sched.example" + no_port},
  };
  for (const auto& [input, text] : cases) {
    auto got = parse_attach_address(input);
    // A success has to end the test here, since the next lines read error(), which exists just for
    // a failed parse.
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().kind, NetError::Kind::InvalidInput) << input;
    EXPECT_EQ(got.error().text, text) << input;
  }
}

}  // namespace
}  // namespace tarvon
