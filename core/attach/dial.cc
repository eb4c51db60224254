/*
 * Opens the stream to an attach address and hands back either an AttachStream or the error that
 * stopped it. dial_attach_tls picks the path by kind: tcp connects through
 * connect_tcp_with_timeout, unix connects its own local socket, and tls goes to dial_tls, which
 * adds a handshake on top of the TCP connect. Sockets are non-blocking while a TCP connect or a
 * handshake waits in poll, and blocking again before they are handed out. A guard owns the
 * descriptor until release() passes it on, so an early return closes it.
 */
#include "core/attach/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/attach/sigpipe_guard.h"

namespace tarvon {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes its descriptor when it goes out of scope. release() leaves -1 behind, so after a handover
// the destructor does nothing.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

NetResult<void> set_nonblocking(int fd, bool on) {
  // Reads the flags first so that only O_NONBLOCK changes and the other status flags survive.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return net_fail(NetError::os(errno));
  const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, next) < 0) return net_fail(NetError::os(errno));
  return {};
}

NetResult<void> no_delay(int fd) {
  const int one = 1;
  // Turns off Nagle's algorithm, so small writes are not held back to be merged.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return net_fail(NetError::os(errno));
  return {};
}

bool connected_to_itself(int fd) {
  // Both buffers start zeroed, so bytes the kernel leaves unset compare equal. A failed lookup
  // counts as not self-connected.
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
  return local_len == peer_len && std::memcmp(&local, &peer, local_len) == 0;
}

// One connect attempt to `addr`, bounded by `timeout`.
NetResult<int> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  FdGuard fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return net_fail(NetError::os(errno));
  // Makes connect return at once with EINPROGRESS, so that the poll below, not the kernel's own
  // limit, bounds the wait.
  if (auto st = set_nonblocking(fd.get(), true); !st) return net_fail(st.error());
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return net_fail(NetError::os(errno));
    // A fixed end point: when poll is interrupted, the next round waits for what is left instead
    // of starting over.
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        NetError e = NetError::os(ETIMEDOUT);
        // os() sets Kind::Os; changing the kind lets callers tell a timeout apart, while the text
        // stays the system's.
        e.kind = NetError::Kind::TimedOut;
        return net_fail(e);
      }
      pollfd p{fd.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return net_fail(NetError::os(errno));
      if (r == 0) continue;
      // A socket also turns writable when the connect fails; SO_ERROR tells which it was, with 0
      // for success.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return net_fail(NetError::os(errno));
      if (err != 0) return net_fail(NetError::os(err));
      break;
    }
  }
  // With nothing listening on a loopback port of the ephemeral range, the
  // kernel may pick that very port for our end and join the socket to
  // itself; that is no peer, and it would hold the port from its server.
  if (connected_to_itself(fd.get())) return net_fail(NetError::os(ECONNREFUSED));
  if (auto st = set_nonblocking(fd.get(), false); !st) return net_fail(st.error());
  return fd.release();
}

// A DNS name the TLS layer can verify: dot-separated labels of letters,
// digits, '-' and '_', 1 to 63 bytes each, no label starting or ending
// with '-', at most 253 bytes, one trailing dot allowed.
bool valid_dns_name(std::string_view name) {
  // Cuts one trailing dot before the length check, so 253 bytes plus that dot still pass.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ip_literal(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs the client handshake on non-blocking `fd` until it completes or the
// deadline passes.
NetResult<void> handshake(SSL* ssl, int fd, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
    // One deadline covers the whole handshake, however many rounds of reading and writing it
    // takes.
    if (left <= 0) return net_fail(NetError::timed_out("TLS handshake timed out"));
    int r = 0;
    int err = SSL_ERROR_NONE;
    {
      // A write to a socket the peer has closed raises SIGPIPE, which ends the process by default;
      // the guard's scope is just this call.
      SigpipeGuard no_sigpipe;
      // SSL_get_error also looks at the thread's error queue, so a stale entry would distort its
      // answer. errno is zeroed so that a plain end of stream can be told from a system error
      // below.
      ERR_clear_error();
      errno = 0;
      r = SSL_connect(ssl);
      if (r != 1) err = SSL_get_error(ssl, r);
    }
    if (r == 1) return {};
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return net_fail(errno != 0 ? NetError::os(errno)
                                 : NetError::invalid_data("the server closed the connection during the TLS handshake"));
    } else {
      const long verify = SSL_get_verify_result(ssl);
      std::string text = take_tls_error_text();
      if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
      return net_fail(NetError::invalid_data(text));
    }
    const auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now()).count();
    if (wait_us <= 0) continue;  // the check at the top ends it
    pollfd p{fd, events, 0};
    // Rounds up: 400 microseconds become 1 ms. Rounding down would give 0 and spin in poll until
    // the deadline.
    const int ms = static_cast<int>(std::min<int64_t>((wait_us + 999) / 1000, INT32_MAX));
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return net_fail(NetError::os(errno));
  }
}

NetResult<AttachStream> dial_tls(const std::string& host_port, std::chrono::milliseconds timeout,
                                 const AttachTlsOptions& options) {
  // Options and name are checked before a connection is made, so a mistake there costs no network
  // wait.
  auto config = build_attach_tls_config(options);
  if (!config) return net_fail(config.error());
  const std::string name = tls_server_name(host_port);
  const bool ip = is_ip_literal(name);
  if (!ip && !valid_dns_name(name)) {
    return net_fail(NetError::invalid_input("'" + name + "' is not a valid TLS server name: invalid dns name"));
  }
  auto fd = connect_tcp_with_timeout(host_port, timeout);
  if (!fd) return net_fail(fd.error());
  FdGuard guard(*fd);
  // Declared after guard, so it is destroyed first. SSL_set_fd does not make the SSL the owner of
  // the descriptor, so guard still has to close it.
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new((*config)->ctx));
  bool ok = ssl != nullptr && SSL_set_fd(ssl.get(), guard.get()) == 1;
  if (ok && ip) {
    // An IP is matched against the certificate's address entries and no SNI is set, since SNI
    // carries DNS names only. A name gets both SNI and the host check.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1;
  } else if (ok) {
    ok = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 && SSL_set1_host(ssl.get(), name.c_str()) == 1;
  }
  if (!ok) return net_fail(NetError::invalid_data(take_tls_error_text()));
  if (auto st = no_delay(guard.get()); !st) return net_fail(st.error());
  if (auto st = set_nonblocking(guard.get(), true); !st) return net_fail(st.error());
  // The handshake gets the full timeout again, on top of what the connect used.
  if (auto st = handshake(ssl.get(), guard.get(), SteadyClock::now() + timeout); !st) return net_fail(st.error());
  if (auto st = set_nonblocking(guard.get(), false); !st) return net_fail(st.error());
  return AttachStream::tls(guard.release(), ssl.release(), *config);
}

}  // namespace

std::string tls_server_name(const std::string& host_port) {
  std::string_view host = host_port;
  // The last colon separates the port, so "[::1]:7443" leaves "[::1]", and the loops then take the
  // brackets off: "::1".
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

NetResult<int> connect_tcp_with_timeout(const std::string& host_port, std::chrono::milliseconds timeout) {
  const size_t colon = host_port.rfind(':');
  std::string host = colon == std::string::npos ? host_port : host_port.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto bad = [&](const std::string& reason) {
    return net_fail(NetError::invalid_input("'" + host_port + "' is not a valid host:port: " + reason));
  };
  if (colon == std::string::npos) return bad("missing port");
  unsigned port_value = 0;
  // The conditions run left to right: std::stoul sees only one to five digits, so it cannot throw,
  // and 70000 is stopped by the range check.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port_value = static_cast<unsigned>(std::stoul(port))) > 65535) {
    return bad("invalid port value");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return bad(rc == EAI_SYSTEM ? NetError::os(errno).text : ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  std::optional<NetError> last;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Each address gets the whole timeout, so with 5 s and two silent addresses the loop may take
    // 10 s. The first success wins; otherwise the last error is returned.
    auto fd = connect_one(*ai, timeout);
    if (fd) return *fd;
    last = fd.error();
  }
  if (!last) return net_fail(NetError::invalid_input("'" + host_port + "' resolved to no address"));
  return net_fail(*last);
}

NetResult<AttachStream> dial_attach_tls(const AttachAddress& address, std::chrono::milliseconds timeout,
                                        const std::optional<AttachTlsOptions>& options) {
  const AttachTlsOptions opts = options.value_or(AttachTlsOptions{});
  switch (address.kind) {
    case AttachAddress::Kind::Tcp: {
      // Refuses the options rather than dropping them, since the caller would otherwise ask for
      // TLS and get plaintext.
      if (opts.set()) {
        return net_fail(NetError::invalid_input("TLS options are set, but 'tcp://" + address.target +
                                                "' is a plaintext address — dial tls://" + address.target +
                                                " instead"));
      }
      auto fd = connect_tcp_with_timeout(address.target, timeout);
      if (!fd) return net_fail(fd.error());
      FdGuard guard(*fd);
      if (auto st = no_delay(guard.get()); !st) return net_fail(st.error());
      return AttachStream::tcp(guard.release());
    }
    case AttachAddress::Kind::Unix: {
      if (opts.set()) {
        return net_fail(NetError::invalid_input("TLS options are set, but unix:" + address.target +
                                                " is a local socket that TLS does not apply to"));
      }
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      // The zeroed struct must keep a NUL after the path, so the length has to stay below the
      // array size; with 108 bytes on Linux the longest path is 107.
      if (address.target.size() >= sizeof un.sun_path) {
        return net_fail(NetError::invalid_input("path must be shorter than SUN_LEN"));
      }
      std::memcpy(un.sun_path, address.target.data(), address.target.size());
      FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) return net_fail(NetError::os(errno));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0) {
        return net_fail(NetError::os(errno));
      }
      return AttachStream::unix_socket(fd.release());
    }
    case AttachAddress::Kind::Tls:
      return dial_tls(address.target, timeout, opts);
  }
  // Reached just by a kind outside the three enumerators, because each case returns.
  return net_fail(NetError::invalid_input("unknown attach address kind"));
}

}  // namespace tarvon
