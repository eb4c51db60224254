/*
 * Carries one connection through two stages: AttachStream owns the descriptor and any TLS session
 * alone, then split() moves both into a Conn that the reader, writer and control share by
 * reference count. On a plain socket the parts go through FdSource and FdSink, and the kernel
 * keeps the timeouts. On TLS each side runs one library call under ssl_mu, releases it, waits in
 * poll() when the call wants readiness, and tries again. The limits for those waits are atomics in
 * Conn, so a control can change them while another thread reads or writes.
 */
#include "core/attach/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <utility>

#include "core/attach/sigpipe_guard.h"
#include "core/attach/tls_config.h"

namespace tarvon {

namespace {

std::string socket_address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

NetResult<void> set_socket_timeout(int fd, int option, std::optional<std::chrono::milliseconds> t) {
  timeval tv{0, 0};
  if (t) {
    // A zero timeval means no timeout to the kernel, so a limit of zero is raised to 1
    // microsecond. With 1500 ms, us is 1500000, which gives tv_sec 1 and tv_usec 500000.
    const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*t).count(), 1);
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return net_fail(NetError::os(errno));
  return {};
}

// The connection shared by the parts of a split stream; closed when the
// last part goes.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  std::shared_ptr<TlsContext> context;
  // An SSL object must not be used by two threads at once. The lock is held around a library call,
  // never across wait_ready().
  std::mutex ssl_mu;
  // -1: no timeout. Used by the TLS parts, which wait in poll().
  std::atomic<int64_t> read_timeout_ms{-1};
  std::atomic<int64_t> write_timeout_ms{-1};

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }
};

// Waits until `fd` is ready for `events`, at most `timeout_ms` (-1: no limit).
IoResult<void> wait_ready(int fd, short events, int64_t timeout_ms) {
  // An interrupted poll starts again with the full limit. A hang-up or socket error also counts as
  // ready, so it is the caller's next library call that meets it.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout_ms, INT32_MAX)));
    if (r > 0) return {};
    if (r == 0) return std::unexpected(IoError::os(EAGAIN));
    if (errno != EINTR) return std::unexpected(IoError::os(errno));
  }
}

IoError tls_io_error(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return IoError{IoError::Kind::Os, EPROTO, std::string(what) + ": " + (e != 0 ? buf : "TLS session failed")};
}

class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(std::shared_ptr<Conn> c) : c_(std::move(c)), fd_(c_->fd) {}
  IoResult<size_t> read_some(char* buf, size_t cap) override { return fd_.read_some(buf, cap); }

 private:
  // Declared before fd_, which is built from c_->fd: members are initialised in this order.
  // Holding the Conn keeps the descriptor open as long as this part lives.
  std::shared_ptr<Conn> c_;
  FdSource fd_;
};

class PlainSink final : public ByteSink {
 public:
  explicit PlainSink(std::shared_ptr<Conn> c) : c_(std::move(c)), fd_(c_->fd) {}
  IoResult<void> write_all(std::string_view data) override { return fd_.write_all(data); }

 private:
  std::shared_ptr<Conn> c_;
  FdSink fd_;
};

class TlsSource final : public ByteSource {
 public:
  explicit TlsSource(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  IoResult<size_t> read_some(char* buf, size_t cap) override {
    for (;;) {
      size_t n = 0;
      int err = SSL_ERROR_NONE;
      {
        std::lock_guard<std::mutex> lock(c_->ssl_mu);
        SigpipeGuard no_sigpipe;  // a read may write (alerts, key updates)
        // SSL_get_error() looks at this thread's error queue, so a stale entry would turn a mere
        // want-read into a failure. errno is zeroed so that a non-zero value afterwards is the
        // call's own; the guard's destructor keeps it for the switch below.
        ERR_clear_error();
        errno = 0;
        if (SSL_read_ex(c_->ssl, buf, cap, &n) == 1) return n;
        err = SSL_get_error(c_->ssl, 0);
      }
      switch (err) {
        case SSL_ERROR_ZERO_RETURN:
          return size_t{0};
        case SSL_ERROR_WANT_READ:
          if (auto w = wait_ready(c_->fd, POLLIN, c_->read_timeout_ms.load()); !w) return std::unexpected(w.error());
          break;
        case SSL_ERROR_WANT_WRITE:
          if (auto w = wait_ready(c_->fd, POLLOUT, c_->read_timeout_ms.load()); !w) return std::unexpected(w.error());
          break;
        case SSL_ERROR_SYSCALL:
          if (errno != 0 && errno != EAGAIN) return std::unexpected(IoError::os(errno));
          // The peer went away without a close notification: the end of the stream.
          ERR_clear_error();
          return size_t{0};
        default:
          return std::unexpected(tls_io_error("TLS read failed"));
      }
    }
  }

 private:
  std::shared_ptr<Conn> c_;
};

class TlsSink final : public ByteSink {
 public:
  explicit TlsSink(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  IoResult<void> write_all(std::string_view data) override {
    while (!data.empty()) {
      size_t n = 0;
      int err = SSL_ERROR_NONE;
      {
        std::lock_guard<std::mutex> lock(c_->ssl_mu);
        SigpipeGuard no_sigpipe;
        ERR_clear_error();
        errno = 0;
        // On a want result data stays as it is, because OpenSSL expects a retried write to have
        // the same buffer and length.
        if (SSL_write_ex(c_->ssl, data.data(), data.size(), &n) == 1) {
          data.remove_prefix(n);
          continue;
        }
        err = SSL_get_error(c_->ssl, 0);
      }
      switch (err) {
        case SSL_ERROR_WANT_WRITE:
          if (auto w = wait_ready(c_->fd, POLLOUT, c_->write_timeout_ms.load()); !w) return w;
          break;
        case SSL_ERROR_WANT_READ:
          if (auto w = wait_ready(c_->fd, POLLIN, c_->write_timeout_ms.load()); !w) return w;
          break;
        case SSL_ERROR_SYSCALL:
          // A failure that left no errno is told as EPIPE, so the caller does not get an error
          // with code 0.
          return std::unexpected(IoError::os(errno != 0 ? errno : EPIPE));
        default:
          return std::unexpected(tls_io_error("TLS write failed"));
      }
    }
    return {};
  }

 private:
  std::shared_ptr<Conn> c_;
};

class Control final : public StreamControl {
 public:
  explicit Control(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  NetResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> t) override {
    // -1 is kept for no limit, and a limit below 1 ms becomes 1, since poll() returns at once on
    // 0. The limit bounds each wait, not a whole read, and a wait already running keeps the value
    // it loaded.
    c_->read_timeout_ms.store(t ? std::max<int64_t>(t->count(), 1) : -1);
    return c_->ssl != nullptr ? NetResult<void>{} : set_socket_timeout(c_->fd, SO_RCVTIMEO, t);
  }
  NetResult<void> set_write_timeout(std::optional<std::chrono::milliseconds> t) override {
    c_->write_timeout_ms.store(t ? std::max<int64_t>(t->count(), 1) : -1);
    return c_->ssl != nullptr ? NetResult<void>{} : set_socket_timeout(c_->fd, SO_SNDTIMEO, t);
  }
  void shutdown() override {
    if (c_->ssl != nullptr) {
      // The lock is only tried, since waiting for it could hold up the shutdown. The socket is
      // shut down below either way, which wakes a thread waiting in poll().
      std::unique_lock<std::mutex> lock(c_->ssl_mu, std::try_to_lock);
      if (lock.owns_lock()) {
        SigpipeGuard no_sigpipe;
        (void)SSL_shutdown(c_->ssl);
        ERR_clear_error();
      }
    }
    ::shutdown(c_->fd, SHUT_RDWR);
  }

 private:
  std::shared_ptr<Conn> c_;
};

}  // namespace

AttachStream AttachStream::tcp(int fd) { return AttachStream(Kind::Tcp, fd, nullptr, nullptr); }
AttachStream AttachStream::unix_socket(int fd) { return AttachStream(Kind::Unix, fd, nullptr, nullptr); }
AttachStream AttachStream::tls(int fd, SSL* ssl, std::shared_ptr<TlsContext> context) {
  return AttachStream(Kind::Tls, fd, ssl, std::move(context));
}

AttachStream::AttachStream(AttachStream&& other) noexcept
    : kind_(other.kind_), fd_(other.fd_), ssl_(other.ssl_), context_(std::move(other.context_)) {
  other.fd_ = -1;
  other.ssl_ = nullptr;
}

AttachStream::~AttachStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

std::string AttachStream::peer_label() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const bool got = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  if (kind_ == Kind::Unix) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // What remains after the family field is the path. For /run/a.sock on Linux, len is 14: 2
    // bytes of family, 11 of path and a NUL, so path_len is 12 and strnlen() drops the NUL. An
    // unnamed peer gives 0; an abstract name starts with a NUL and is labelled unnamed too.
    const size_t path_len = got && len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (path_len == 0 || un->sun_path[0] == '\0') return "unix:unnamed";
    return "unix:" + std::string(un->sun_path, strnlen(un->sun_path, path_len));
  }
  const std::string prefix = kind_ == Kind::Tls ? "tls:" : "tcp:";
  if (!got || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) return prefix + "unknown";
  return prefix + socket_address_text(ss);
}

bool AttachStream::peer_is_local() const {
  if (kind_ == Kind::Unix) return true;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

NetResult<StreamParts> AttachStream::split() && {
  auto conn = std::make_shared<Conn>();
  // The stream gives up its handles before anything can fail, so an error below closes the
  // connection through conn's destructor and leaves the stream empty.
  conn->fd = std::exchange(fd_, -1);
  conn->ssl = std::exchange(ssl_, nullptr);
  conn->context = std::move(context_);
  StreamParts parts;
  if (conn->ssl != nullptr) {
    // Both directions share the session: neither may sleep inside it.
    const int flags = ::fcntl(conn->fd, F_GETFL);
    if (flags < 0 || ::fcntl(conn->fd, F_SETFL, flags | O_NONBLOCK) < 0) return net_fail(NetError::os(errno));
    parts.reader = std::make_unique<TlsSource>(conn);
    parts.writer = std::make_unique<TlsSink>(conn);
  } else {
    parts.reader = std::make_unique<PlainSource>(conn);
    parts.writer = std::make_unique<PlainSink>(conn);
  }
  parts.control = std::make_shared<Control>(conn);
  return parts;
}

}  // namespace tarvon
