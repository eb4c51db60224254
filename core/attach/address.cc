#include "core/attach/address.h"

#include <array>
#include <cstring>

namespace tarvon {

NetError NetError::os(int errno_value) {
  char buf[256];
  const char* text = ::strerror_r(errno_value, buf, sizeof buf);
  return NetError{Kind::Os, errno_value, std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

namespace {

// The White_Space characters beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F"};
constexpr std::string_view kIdeographicSpace = "\u3000";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return s.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return s.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

constexpr std::string_view kUnixExample = "unix:/run/tarvon.sock";

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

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
  const std::string_view whole = trim_unicode_space(text);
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
