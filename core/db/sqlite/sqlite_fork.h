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
// The child leaves every pool's connections to the parent (it drops them
// without closing them: closing would act on the parent's file locks and
// log) and opens its own; what threads of the parent held there (the
// pools', the checkpointers' and the write gates' locks) is new again, and
// a checkpointer starts a thread of its own when the child first needs it.
#pragma once

namespace tarvon {

class SqlitePool;

class SqliteUse {
 public:
  SqliteUse();
  ~SqliteUse();
  SqliteUse(SqliteUse&& other) noexcept : entered_(other.entered_), counted_(other.counted_) {
    other.entered_ = other.counted_ = false;
  }
  SqliteUse& operator=(SqliteUse&&) = delete;
  SqliteUse(const SqliteUse&) = delete;
  SqliteUse& operator=(const SqliteUse&) = delete;

 private:
  static void leave();
  bool entered_ = true;  // this one is among the calling thread's uses
  bool counted_ = true;  // the outermost of them
};

namespace sqlite_fork {

// A pool's life, from its construction to its destruction.
void enroll(SqlitePool* pool);
void withdraw(SqlitePool* pool);

}  // namespace sqlite_fork

}  // namespace tarvon
