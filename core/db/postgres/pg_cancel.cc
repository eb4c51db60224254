#include "core/db/postgres/pg_cancel.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/base/fork_guard.h"
#include "core/base/thread_name.h"

namespace tarvon {
namespace {

using Clock = std::chrono::steady_clock;

// The code a cancel request's packet carries in place of a protocol version.
constexpr uint32_t kCancelRequestCode = 80877102;

// The leading fields of libpq's PGcancel (its struct pg_cancel, the same
// from libpq 10 to 17): the server's address as the connection reached it,
// the session's process id and its secret key. Read only after the id has
// been found equal to PQbackendPID's.
struct LibpqSockAddr {
  sockaddr_storage addr;
  socklen_t salen;
};
struct LibpqCancelHead {
  LibpqSockAddr raddr;
  int be_pid;
  int be_key;
};

struct Target {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  uint32_t pid = 0;
  uint32_t key = 0;
};

std::optional<Target> read_target(PGconn* conn, const PGcancel* cancel) {
  const int version = PQlibVersion();
  if (version < 100000 || version >= 180000) return std::nullopt;
  LibpqCancelHead head;
  std::memcpy(&head, cancel, sizeof head);
  const sa_family_t family = head.raddr.addr.ss_family;
  if (head.be_pid != PQbackendPID(conn) || head.be_pid == 0 || head.raddr.salen == 0 ||
      head.raddr.salen > sizeof head.raddr.addr || (family != AF_INET && family != AF_INET6 && family != AF_UNIX)) {
    return std::nullopt;
  }
  return Target{head.raddr.addr, head.raddr.salen, static_cast<uint32_t>(head.be_pid),
                static_cast<uint32_t>(head.be_key)};
}

int ms_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
}

// Waits for `events` on `fd` until `until`; whether they came.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms_until(until));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (Clock::now() >= until) return false;
  }
}

// The request over a socket of our own, by `until`: connected, sent, and
// taken once the server closes the connection.
bool send_request(const Target& target, Clock::time_point until) {
  const int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.addr_len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
    if (!wait_for(fd, POLLOUT, until)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  uint32_t packet[4] = {htonl(16), htonl(kCancelRequestCode), htonl(target.pid), htonl(target.key)};
  // 16 bytes go into an empty socket buffer at once.
  if (::send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet)) return false;
  // The server sends nothing back: it closes the connection once done.
  char byte = 0;
  while (wait_for(fd, POLLIN, until)) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errno == ECONNRESET;
  }
  return false;
}

// The servers a request is in flight to. Its mutex is a leaf (fork_guard.h);
// a child has none of the parent's requests.
struct InFlight {
  std::mutex mu;
  std::unordered_set<std::string> servers;
};

InFlight& in_flight() {
  static InFlight* f = [] {
    auto* made = new InFlight;  // never destroyed: a cancel thread may end during exit
    fork_guard::enroll(&made->mu);
    return made;
  }();
  return *f;
}

void in_flight_before_fork() {}
void in_flight_after_fork_parent() {}
void in_flight_after_fork_child() { in_flight().servers.clear(); }

bool begin_request(const std::string& server) {
  fork_guard::add_hooks({&in_flight_before_fork, &in_flight_after_fork_parent, &in_flight_after_fork_child});
  InFlight& f = in_flight();
  std::lock_guard<std::mutex> lock(f.mu);
  return f.servers.insert(server).second;
}

void end_request(const std::string& server) {
  InFlight& f = in_flight();
  std::lock_guard<std::mutex> lock(f.mu);
  f.servers.erase(server);
}

std::atomic<bool> through_libpq{false};

// PQcancel on a thread of its own, which keeps the server's slot until
// libpq returns; the caller waits for it until `until`.
bool request_through_libpq(PGcancel* cancel, const std::string& server, Clock::time_point until) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([cancel, server, taken] {
      name_this_thread("tarvon-pgcancel");
      char error[256];
      (void)PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
      taken->store(true);
      end_request(server);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    end_request(server);
    return false;
  }
  while (!taken->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return taken->load();
}

}  // namespace

void set_pg_cancel_through_libpq(bool on) { through_libpq.store(on); }

bool cancel_statement_by(PGconn* conn, const std::string& server, Clock::time_point until) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return false;
  const std::optional<Target> target = through_libpq.load() ? std::nullopt : read_target(conn, cancel);
  if (!begin_request(server)) {
    PQfreeCancel(cancel);
    return false;
  }
  if (!target) return request_through_libpq(cancel, server, until);
  PQfreeCancel(cancel);
  const bool taken = send_request(*target, until);
  end_request(server);
  return taken;
}

}  // namespace tarvon
