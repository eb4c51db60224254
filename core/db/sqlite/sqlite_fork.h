// Fork safety of the SQLite pools.
//
// No thread may be inside SQLite when the process forks: it may hold one of
// SQLite's process-wide mutexes (its allocator's, its file-lock table's),
// which the child would find held for ever, and a connection must not be
// used across a fork at all. So every use of SQLite through a pool (a
// lease, a connection being opened) counts itself (SqliteUse); a fork
// waits until none is under way and holds new ones back until it is done.
// A thread already inside goes on, so that a use nested in another never
// waits for the fork that waits for it. Then the pools' and checkpointers'
// locks are taken (fork_guard.h).
//
// A fork does not wait for a lock another process holds: a call waiting
// for one (SQLite's busy handler, the pause between two attempts) stands
// aside while a fork is pending, when every use of its thread is a leased
// connection outside any transaction, which is what an idle connection
// is: the busy handler gives up its attempt, the call leaves SQLite, the
// fork goes on, and the call makes the attempt again once the fork is done
// (SqliteStmt::step, BusyWait). A use that holds a transaction, or is
// still opening a connection, is waited for as before.
//
// The child leaves every pool's connections to the parent (it drops them
// without closing them: closing would act on the parent's file locks and
// log) and opens its own; what threads of the parent held there (the
// pools', the checkpointers' and the write gates' locks) is new again, and
// a checkpointer starts a thread of its own when the child first needs it.
#pragma once

#include <sqlite3.h>

#include <chrono>

namespace tarvon {

class SqlitePool;

class SqliteUse {
 public:
  SqliteUse();
  ~SqliteUse();
  SqliteUse(SqliteUse&& other) noexcept : entered_(other.entered_), held_(other.held_) {
    other.entered_ = false;
    other.held_ = nullptr;
  }
  SqliteUse& operator=(SqliteUse&&) = delete;
  SqliteUse(const SqliteUse&) = delete;
  SqliteUse& operator=(const SqliteUse&) = delete;

  // This use is a lease of `db` (once, by the lease): a thread whose every
  // use is a leased connection outside any transaction may stand aside for
  // a fork.
  void hold(sqlite3* db);

 private:
  bool entered_ = true;  // this one is among the calling thread's uses
  sqlite3* held_ = nullptr;
};

namespace sqlite_fork {

// A pool's life, from its construction to its destruction.
void enroll(SqlitePool* pool);
void withdraw(SqlitePool* pool);

// Whether a fork waits for the uses under way to end.
bool pending();

// Whether the calling thread may stand aside for a fork now: it has uses
// under way, and each is a leased connection outside any transaction.
bool may_stand_aside();

// Sleeps until `until`, standing aside for any fork meanwhile when the
// calling thread may, and then waits for a fork under way to be done
// (`until` in the past: only that).
void pause_until(std::chrono::steady_clock::time_point until);

}  // namespace sqlite_fork

}  // namespace tarvon
