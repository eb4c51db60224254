#include "core/storage/postgres/pg_pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "core/base/backoff.h"
#include "core/base/call_deadline.h"
#include "core/db/postgres/pg_conn.h"
#include "core/migrations/runner.h"

namespace tarvon {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool connection_ok(const PgSession& s) {
  return s.conn.raw() != nullptr && !s.conn.given_up() && PQstatus(s.conn.raw()) == CONNECTION_OK;
}

// Whether an idle connection is still open, told without a round trip: an
// idle connection has nothing to read unless the server said something on
// its own (a notice, or the message it sends before it closes the
// connection, as on a restart) or closed it. Whatever waits is read now;
// a closed connection shows in its status.
bool still_open(PgSession& s) {
  if (!connection_ok(s)) return false;
  PGconn* conn = s.conn.raw();
  // A server ending the session sends its last message and closes: read
  // while something waits, until the close shows (a few rounds at most).
  for (int round = 0; round < 8; ++round) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd < 0) return false;
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return false;
    if (ready == 0) return PQstatus(conn) == CONNECTION_OK;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (PQconsumeInput(conn) == 0) return false;
    // Anything the server sent on an idle connection other than notices
    // and notifications means it is ending the session.
    if (PQisBusy(conn) != 0) return false;
    if (PQstatus(conn) != CONNECTION_OK) return false;
  }
  return false;
}

}  // namespace

PgLease::PgLease(std::shared_ptr<PgPool> pool, PgSession session, SteadyClock::time_point born)
    : pool_(std::move(pool)), session_(std::move(session)), born_(born), pid_(static_cast<int>(::getpid())) {}

PgLease::PgLease(PgLease&& other) noexcept
    : pool_(std::move(other.pool_)),
      session_(std::exchange(other.session_, std::nullopt)),
      born_(other.born_),
      pid_(other.pid_) {}

PgLease::~PgLease() {
  if (pool_ && session_) pool_->give_back(std::move(*session_), born_, pid_);
}

PgPool::PgPool(PgPoolOptions options) : options_(std::move(options)), pid_(static_cast<int>(::getpid())) {}

void PgPool::adopt_locked() {
  for (Idle& it : idle_) it.session.conn.abandon();
  idle_.clear();
  // Leases out at the fork belong to threads the child does not have.
  open_ = 0;
  dialing_ = false;
  // The parent's threads that waited on it at the fork are counted in its
  // state, and a child's notify would wait for them to leave: it starts
  // afresh, as the child has no waiter yet.
  new (&freed_) std::condition_variable();
  pid_ = static_cast<int>(::getpid());
}

Result<std::shared_ptr<PgPool>> PgPool::open(PgPoolOptions options) {
  if (options.max_size == 0) return fail(CoreError::pool("max_size must be positive"));
  auto pool = std::shared_ptr<PgPool>(new PgPool(std::move(options)));
  // The minimum idle connection, made now so that a server that cannot be
  // reached fails the open rather than the first operation.
  // It is tried once: a server that is down now fails the open at once
  // instead of after the whole connection time-out.
  auto first = pool->checkout(false);
  if (!first) return fail(std::move(first.error()));
  return pool;
}

uint32_t PgPool::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

Result<PgSession> PgPool::connect() const {
  auto conn = PgConn::connect(options_.url, options_.call_timeout);
  if (!conn) return fail(std::move(conn.error()));
  return PgSession(std::move(*conn));
}

// A new session's search path and its server-side bounds (pg_conn.h). A
// statement here that gets no answer fails the call that made the
// connection, like any statement of it, and is not a failed dial.
Result<void> PgPool::prepare(PgSession& session) const {
  if (auto path = set_pg_search_path(session, options_.schema); !path) return path;
  return session.exec_script(pg_session_bounds_statement());
}

bool PgPool::reusable_idle(PgSession& session) { return still_open(session); }

std::deque<PgPool::Idle> PgPool::expired_locked(SteadyClock::time_point now) {
  std::deque<Idle> keep;
  std::deque<Idle> gone;
  for (Idle& it : idle_) {
    const bool too_old = now - it.born > options_.max_lifetime;
    const bool idle_long = now - it.idle_since > options_.idle_timeout && open_ - gone.size() > 1;
    if (too_old || idle_long) {
      gone.push_back(std::move(it));
    } else {
      keep.push_back(std::move(it));
    }
  }
  idle_ = std::move(keep);
  open_ -= static_cast<uint32_t>(gone.size());
  return gone;
}

Result<PgLease> PgPool::get(std::optional<std::chrono::milliseconds> statement_bound) {
  auto lease = checkout(true);
  if (lease) (*lease)->statement_bound = statement_bound;
  return lease;
}

Result<PgLease> PgPool::checkout(bool retry_connect) {
  const SteadyClock::time_point began = SteadyClock::now();
  const SteadyClock::time_point deadline = began + options_.connection_timeout;
  // Past the connection time-out, or the calling thread's call deadline.
  auto waited_enough = [&] {
    const auto now = SteadyClock::now();
    // The call deadline first: a wait it ends is noted as cut (call_deadline.h).
    return call_deadline::wait_over(began, now) || now >= deadline;
  };
  std::string last_error;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (pid_ != static_cast<int>(::getpid())) adopt_locked();
    std::deque<Idle> stale = expired_locked(SteadyClock::now());
    if (!stale.empty()) {
      lk.unlock();
      stale.clear();
      lk.lock();
    }
    if (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      // The search path was set when the connection was made and nothing
      // resets it; only whether the connection is still open is asked.
      if (reusable_idle(it.session)) return lend(std::move(it.session), it.born);
      // A connection the server dropped while it sat idle: close it and
      // take another (or a new one).
      { PgSession dead = std::move(it.session); }
      lk.lock();
      --open_;
      continue;
    }
    if (open_ < options_.max_size) {
      // While the server fails dials, one caller dials at a time and only
      // once the pause after the last failure has passed.
      const bool outage = dial_failures_ > 0;
      if (outage && (dialing_ || SteadyClock::now() < next_dial_)) {
        if (!last_dial_error_.empty()) last_error = last_dial_error_;
        if (!retry_connect || waited_enough()) break;
        const SteadyClock::time_point wake = dialing_ ? deadline : std::min(deadline, next_dial_);
        freed_.wait_until(lk, call_deadline::next_look(began, wake));
        continue;
      }
      ++open_;
      dialing_ = outage;
      lk.unlock();
      auto made = connect();
      if (made) {
        if (auto ready = prepare(*made); !ready) {
          { PgSession dead = std::move(*made); }
          lk.lock();
          --open_;
          dialing_ = false;
          freed_.notify_all();
          return fail(std::move(ready.error()));
        }
        lk.lock();
        dial_failures_ = 0;
        dialing_ = false;
        last_dial_error_.clear();
        freed_.notify_all();
        lk.unlock();
        return lend(std::move(*made), SteadyClock::now());
      }
      last_error = made.error().text();
      lk.lock();
      --open_;
      dialing_ = false;
      ++dial_failures_;
      next_dial_ = SteadyClock::now() + outage_pause(dial_failures_, backoff_random());
      last_dial_error_ = last_error;
      freed_.notify_all();
      if (!retry_connect || waited_enough()) break;
      continue;
    }
    freed_.wait_until(lk, call_deadline::next_look(began, deadline));
    if (waited_enough() && idle_.empty() && open_ >= options_.max_size) break;
  }
  if (!retry_connect && !last_error.empty()) {
    // One attempt that could not connect: it did not wait, so it says why.
    return fail(CoreError::pool("cannot connect to PostgreSQL: " + last_error));
  }
  return fail(CoreError::pool(last_error.empty() ? "timed out waiting for connection"
                                                 : "timed out waiting for connection: " + last_error));
}

PgLease PgPool::lend(PgSession session, SteadyClock::time_point born) {
  session.set_faults(faults_.load());
  return PgLease(shared_from_this(), std::move(session), born);
}

void PgPool::give_back(PgSession session, SteadyClock::time_point born, int pid) {
  if (pid != static_cast<int>(::getpid())) {
    // Checked out before a fork: the parent's session, not ours to end.
    session.conn.abandon();
    return;
  }
  const SteadyClock::time_point now = SteadyClock::now();
  const bool keep = session.reusable() && connection_ok(session) && now - born <= options_.max_lifetime;
  if (!keep) {
    { PgSession closing = std::move(session); }
    std::lock_guard<std::mutex> lk(mu_);
    --open_;
    freed_.notify_one();
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  idle_.push_back(Idle{std::move(session), born, now});
  freed_.notify_one();
}

}  // namespace tarvon
