// PgPool: the PostgreSQL store's own connection pool.
//
// At most `max_size` libpq sessions, handed out one per operation and given
// back when the lease ends. Opening establishes the first connection (the
// minimum kept idle), so an unreachable server fails the open at once.
// A new connection gets the schema's search path once, when it is made;
// nothing the store runs changes it. An idle connection is checked out only
// while it is still open, which is told without a round trip: a connection
// the server dropped while it sat idle (a restart) shows as readable or
// closed, and is replaced by a fresh one before the operation runs. A
// session that comes back broken, still inside a transaction, or whose
// connection went bad or was given up at a statement's bound is closed
// instead of reused, so the operation that hit
// a dropped connection fails and the next one reconnects. Idle connections
// above the minimum are closed after the idle time-out, and every
// connection after its maximum lifetime.
//
// A server that cannot be reached is dialled on the outage schedule
// (core/base/backoff.h): after a failed dial the next one waits its pause
// (100 ms doubling to 1 s, jittered), one dial at a time however many
// callers wait; a caller whose time-out comes first fails with the last
// dial's reason. A dial that succeeds ends the pauses.
//
// Connections belong to the process that opened them. A pool used in a
// child after fork() (its process id differs) lets go of the inherited
// connections without a word to the server (PgConn::abandon), so parent and
// child never talk over one session, and opens its own.
//
// Errors: CoreError::Pool ("timed out waiting for connection: {reason}"
// when none comes within the connection time-out; "cannot connect to
// PostgreSQL: {reason}" when the open's single attempt fails). No text carries the
// connection URL or its password.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/fork_guard.h"
#include "core/base/core_error.h"
#include "core/db/fault_plan.h"
#include "core/db/postgres/pg_session.h"

namespace tarvon {

struct PgPoolOptions {
  std::string url;     // libpq URL or key=value text, handed to libpq unchanged
  std::string schema;  // validated by the caller; set as the search path of every connection made
  uint32_t max_size = 10;
  std::chrono::milliseconds connection_timeout{10000};
  std::chrono::milliseconds idle_timeout{300000};
  std::chrono::milliseconds max_lifetime{1800000};
  // How long each statement waits for the server's answer (PgConn's
  // statement bound); pg_call_timeout() when none is given.
  std::optional<std::chrono::milliseconds> call_timeout;
};

class PgPool;

// One checked-out session; goes back to its pool when destroyed.
class PgLease {
 public:
  PgLease(PgLease&& other) noexcept;
  PgLease& operator=(PgLease&&) = delete;
  PgLease(const PgLease&) = delete;
  PgLease& operator=(const PgLease&) = delete;
  ~PgLease();

  PgSession& operator*() { return *session_; }
  PgSession* operator->() { return &*session_; }

 private:
  friend class PgPool;
  PgLease(std::shared_ptr<PgPool> pool, PgSession session, std::chrono::steady_clock::time_point born);

  std::shared_ptr<PgPool> pool_;
  std::optional<PgSession> session_;
  std::chrono::steady_clock::time_point born_;
  // The process the session was checked out in.
  int pid_ = 0;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Builds the pool and its first connection; "max_size must be positive"
  // (CoreError::Pool) for a size of 0.
  static Result<std::shared_ptr<PgPool>> open(PgPoolOptions options);

  // A session with the search path set, waiting at most the connection
  // time-out for one to be free. Its statements wait for their answer at
  // most `statement_bound` when given, else the pool's call_timeout.
  Result<PgLease> get(std::optional<std::chrono::milliseconds> statement_bound = std::nullopt);

  const PgPoolOptions& options() const { return options_; }
  // Tests: every session handed out from now on fails as `faults` says
  // (null: no faults), as SQLite's pool does.
  void set_faults(std::shared_ptr<FaultPlan> faults) { faults_.store(std::move(faults)); }
  // Sessions open now (idle and checked out); for tests.
  uint32_t open_count() const;

 private:
  struct Idle {
    PgSession session;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  friend class PgLease;

  explicit PgPool(PgPoolOptions options);
  // A free session; a connection that cannot be made is tried again until
  // the time-out when `retry_connect` is set, else fails at once.
  Result<PgLease> checkout(bool retry_connect);
  Result<PgSession> connect() const;
  // The lease of a prepared session, carrying the armed faults.
  PgLease lend(PgSession session, std::chrono::steady_clock::time_point born);
  // Sets the search path of a new connection; fails when it is unusable.
  Result<void> prepare(PgSession& session) const;
  // Whether an idle session is still open (no round trip).
  static bool reusable_idle(PgSession& session);
  void give_back(PgSession session, std::chrono::steady_clock::time_point born, int pid);
  // In a child after fork(): lets go of the parent's connections; called
  // with the mutex held.
  void adopt_locked();
  // Drops idle sessions past their idle time-out (above the minimum of one)
  // or lifetime; called with the mutex held, returns them for closing outside it.
  std::deque<Idle> expired_locked(std::chrono::steady_clock::time_point now);

  PgPoolOptions options_;
  mutable std::mutex mu_;
  // Taken around a fork (fork_guard.h), so that a child finds it free.
  fork_guard::Enrolled fork_enrolled_{mu_};
  std::condition_variable freed_;
  std::deque<Idle> idle_;
  uint32_t open_ = 0;
  // The process whose connections the pool holds.
  int pid_ = 0;
  // Dials failed in a row, when the next may start, and whether one runs.
  uint32_t dial_failures_ = 0;
  std::chrono::steady_clock::time_point next_dial_{};
  bool dialing_ = false;
  std::string last_dial_error_;
  std::atomic<std::shared_ptr<FaultPlan>> faults_;
};

}  // namespace tarvon
