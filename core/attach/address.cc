/*
 * Turns the text of an attach address into a kind and a target, and such a pair back into text.
 * Parsing trims the input, takes off at most one known prefix, fills in the loopback host and
 * makes sure a colon is there; each refusal comes back as an InvalidInput error. NetError::os also
 * lives here and builds errors from errno values.
 */
#include "core/attach/address.h"

#include <cstring>

#include "core/base/utf8_chars.h"

namespace tarvon {

NetError NetError::os(int errno_value) {
  char buf[256];
  // This strerror_r returns the address of the text, which need not be buf, so the message must be
  // read through the returned pointer.
  const char* text = ::strerror_r(errno_value, buf, sizeof buf);
  return NetError{Kind::Os, errno_value, std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

namespace {

constexpr std::string_view kUnixExample = "unix:/run/tarvon.sock";

}  // namespace

std::string AttachAddress::display() const {
  switch (kind) {
    case Kind::Tcp:
      return "tcp://" + target;
    case Kind::Tls:
      return "tls://" + target;
    case Kind::Unix:
      return "unix:" + target;
  }
  return target;
}

NetResult<AttachAddress> parse_attach_address(std::string_view text) {
  const std::string_view whole = trim_white_space(text);
  if (whole.empty()) return net_fail(NetError::invalid_input("an attach address must not be empty"));
  if (whole.starts_with("unix:")) {
    std::string_view path = whole.substr(5);
    if (path.empty()) {
      return net_fail(NetError::invalid_input("a unix attach address needs a socket path, e.g. " +
                                              std::string(kUnixExample)));
    }
    return AttachAddress{AttachAddress::Kind::Unix, std::string(path)};
  }
  AttachAddress out;
  std::string_view rest = whole;
  if (rest.starts_with("tls://")) {
    out.kind = AttachAddress::Kind::Tls;
    rest.remove_prefix(6);
  } else if (rest.starts_with("tcp://")) {
    rest.remove_prefix(6);
  }
  out.target = rest.starts_with(':') ? "127.0.0.1:" + std::string(rest.substr(1)) : std::string(rest);
  if (out.target.find(':') == std::string::npos) {
    return net_fail(NetError::invalid_input("'" + std::string(whole) +
                                            "' has no port — an attach address looks like host:port or " +
                                            std::string(kUnixExample)));
  }
  return out;
}

}  // namespace tarvon
