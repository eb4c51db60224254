#include "core/db/sqlite/sqlite_fork.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/base/fork_guard.h"
#include "core/db/sqlite/sqlite_checkpointer.h"
#include "core/db/sqlite/sqlite_pool.h"

namespace tarvon {
namespace {

// `active` and `forking` are read and written in one total order (the
// atomics' default): a use that counts itself and then finds no fork under
// way, and a fork that says it is under way and then finds no use, never
// both go ahead. The mutex is for waiting only, and for the pool list.
struct Uses {
  std::mutex mu;
  std::condition_variable cv;
  // Threads with uses under way (not standing aside).
  std::atomic<uint64_t> active{0};
  std::atomic<bool> forking{false};
  std::vector<SqlitePool*> pools;
};

// How often a fork looks again whether the last use has ended.
constexpr std::chrono::milliseconds kForkLook{1};

Uses& uses() {
  static Uses* u = new Uses;  // never destroyed: a fork may come during exit
  return *u;
}

// The uses the calling thread has under way: the thread counts itself in
// `active` while it has any.
thread_local uint32_t depth = 0;
// The connections its uses lease (a few at most).
thread_local std::vector<sqlite3*> held;

void before_fork() {
  Uses& u = uses();
  std::unique_lock<std::mutex> lock(u.mu);
  u.forking.store(true);
  while (u.active.load() != 0) u.cv.wait_for(lock, kForkLook);
  for (SqlitePool* pool : u.pools) pool->fork_prepare();
  // Kept until the fork is done: no pool comes or goes meanwhile.
  lock.release();
}

void after_fork_parent() {
  Uses& u = uses();
  for (SqlitePool* pool : u.pools) pool->fork_parent();
  u.forking.store(false);
  u.mu.unlock();
  u.cv.notify_all();
}

void after_fork_child() {
  Uses& u = uses();
  for (SqlitePool* pool : u.pools) pool->fork_child();
  u.forking.store(false);
  u.active.store(0);
  // Waiters of the parent are threads this process does not have.
  new (&u.cv) std::condition_variable();
  u.mu.unlock();
}

void leave() {
  Uses& u = uses();
  if (u.active.fetch_sub(1) == 1 && u.forking.load()) {
    std::lock_guard<std::mutex> lock(u.mu);
    u.cv.notify_all();
  }
}

// The calling thread counts itself; while a fork is under way it steps back
// and waits until the fork is done.
void enter() {
  Uses& u = uses();
  for (;;) {
    u.active.fetch_add(1);
    if (!u.forking.load()) return;
    leave();
    std::unique_lock<std::mutex> lock(u.mu);
    u.cv.wait(lock, [&] { return !u.forking.load(); });
  }
}

}  // namespace

SqliteUse::SqliteUse() {
  if (depth++ == 0) enter();
}

SqliteUse::~SqliteUse() {
  if (held_ != nullptr) {
    auto it = std::find(held.begin(), held.end(), held_);
    if (it != held.end()) held.erase(it);
  }
  if (entered_ && depth > 0 && --depth == 0) leave();
}

void SqliteUse::hold(sqlite3* db) {
  held_ = db;
  held.push_back(db);
}

namespace sqlite_fork {

void enroll(SqlitePool* pool) {
  fork_guard::add_hooks({&before_fork, &after_fork_parent, &after_fork_child});
  Uses& u = uses();
  std::lock_guard<std::mutex> lock(u.mu);
  u.pools.push_back(pool);
}

void withdraw(SqlitePool* pool) {
  Uses& u = uses();
  std::lock_guard<std::mutex> lock(u.mu);
  u.pools.erase(std::remove(u.pools.begin(), u.pools.end(), pool), u.pools.end());
}

bool pending() { return uses().forking.load(); }

// A connection outside any transaction holds no lock of the file but the
// shared ones every open connection keeps, and no mutex: a child inherits
// nothing from it that an idle connection of the pool would not leave too.
bool may_stand_aside() {
  if (depth == 0 || depth != held.size()) return false;
  return std::all_of(held.begin(), held.end(),
                     [](sqlite3* db) { return sqlite3_txn_state(db, nullptr) == SQLITE_TXN_NONE; });
}

void pause_until(std::chrono::steady_clock::time_point until) {
  if (!may_stand_aside()) {
    std::this_thread::sleep_until(until);
    return;
  }
  leave();
  std::this_thread::sleep_until(until);
  enter();
}

}  // namespace sqlite_fork

}  // namespace tarvon
