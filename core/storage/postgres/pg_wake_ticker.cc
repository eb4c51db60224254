#include "core/storage/postgres/pg_wake_ticker.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/base/backoff.h"
#include "core/base/thread_name.h"
#include "core/db/postgres/pg_conn.h"

namespace tarvon {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The listening connection, or none when it cannot be made now.
std::optional<PgConn> listen_on(const PgWakeListen& listen) {
  auto conn = PgConn::connect(listen.url);
  if (!conn) return std::nullopt;
  if (!conn->exec(sql::kPgWakeListen)) return std::nullopt;
  return std::move(*conn);
}

// Reads what the server sent; whether a notice for `schema` was among it.
// False in `alive` when the connection is gone.
bool drain_notices(PgConn& conn, const std::string& schema, bool& alive) {
  alive = PQconsumeInput(conn.raw()) == 1 && PQstatus(conn.raw()) == CONNECTION_OK;
  bool ours = false;
  while (PGnotify* n = PQnotifies(conn.raw())) {
    if (n->extra != nullptr && schema == n->extra) ours = true;
    PQfreemem(n);
  }
  return ours;
}

}  // namespace

std::unique_ptr<PgWakeTicker> PgWakeTicker::start(std::function<void()> on_tick, std::chrono::milliseconds period,
                                                  std::optional<PgWakeListen> listen) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  std::unique_ptr<PgWakeTicker> ticker(new PgWakeTicker(fd));
  ticker->thread_ = std::thread([t = ticker.get(), on_tick = std::move(on_tick), period,
                                 listen = std::move(listen)] {
    name_this_thread("tarvon-pgwake");
    t->run(on_tick, period, listen);
  });
  return ticker;
}

PgWakeTicker::~PgWakeTicker() {
  const uint64_t one = 1;
  // An eventfd write of 1 cannot block or fall short.
  [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(stop_fd_);
}

void PgWakeTicker::run(const std::function<void()>& on_tick, std::chrono::milliseconds period,
                       const std::optional<PgWakeListen>& listen) {
  std::optional<PgConn> conn;
  // A server that refuses the listening connection is dialled again on
  // the outage schedule, not at every tick.
  uint32_t listen_failures = 0;
  SteadyClock::time_point next_listen{};
  auto try_listen = [&] {
    if (SteadyClock::now() < next_listen) return;
    conn = listen_on(*listen);
    if (conn) {
      listen_failures = 0;
      return;
    }
    ++listen_failures;
    next_listen = SteadyClock::now() + outage_pause(listen_failures, backoff_random());
  };
  if (listen) try_listen();
  auto next = SteadyClock::now() + period;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - SteadyClock::now());
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {conn ? PQsocket(conn->raw()) : -1, POLLIN, 0}};
    const int ready = poll(fds, conn ? 2 : 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    bool fire = false;
    if (conn && fds[1].revents != 0) {
      bool alive = true;
      fire = drain_notices(*conn, listen->schema, alive);
      if (!alive) conn.reset();
    }
    const auto now = SteadyClock::now();
    if (now >= next) {
      fire = true;
      // Skip the ticks the callback overran rather than firing them back to back.
      next += period;
      if (next <= now) next = now + period;
      if (listen && !conn) try_listen();
    }
    if (fire) on_tick();
  }
}

}  // namespace tarvon
