// Dialing an attach address: a TCP connect bounded by a timeout per
// resolved address, a TLS handshake bounded as a whole by the same timeout,
// or a unix stream socket. The connected stream is blocking, has Nagle's
// algorithm off (TCP) and no read or write timeout left set.
//
// Blocking; runs on the caller's thread. Every failure after a socket was
// connected closes it before returning.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/attach/address.h"
#include "core/attach/net_error.h"
#include "core/attach/stream.h"
#include "core/attach/tls_config.h"

namespace tarvon {

// A connected TCP socket (the caller owns the descriptor).
NetResult<int> connect_tcp_with_timeout(const std::string& host_port, std::chrono::milliseconds timeout);

// `options` absent counts as all three paths absent.
NetResult<AttachStream> dial_attach_tls(const AttachAddress& address, std::chrono::milliseconds timeout,
                                        const std::optional<AttachTlsOptions>& options);

// The TLS server name of a host:port text: up to the last ':', without
// leading '[' and trailing ']'.
std::string tls_server_name(const std::string& host_port);

}  // namespace tarvon
