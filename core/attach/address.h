// AttachAddress: where an executor dials its scheduler — a TCP or TLS
// host:port, or the path of a unix stream socket — parsed from the text a
// user writes ("host:port", "tcp://host:port", "tls://host:port",
// ":port" for the loopback address, "unix:/path").
//
// The host:port text is kept as written and only resolved when dialing, so a
// bad host or port shows there. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/attach/net_error.h"

namespace tarvon {

struct AttachAddress {
  enum class Kind : uint8_t { Tcp, Tls, Unix };
  Kind kind = Kind::Tcp;
  std::string target;  // host:port (tcp, tls) or the socket path (unix)

  // "tcp://{}", "tls://{}" or "unix:{}".
  std::string display() const;
  bool operator==(const AttachAddress&) const = default;
};

// The address, or InvalidInput with the text naming what is wrong.
NetResult<AttachAddress> parse_attach_address(std::string_view text);

}  // namespace tarvon
