#include "core/db/sqlite/sqlite_fork.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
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

// The uses the calling thread has under way: only the outermost counts.
thread_local uint32_t depth = 0;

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

}  // namespace

SqliteUse::SqliteUse() {
  if (depth++ > 0) {
    counted_ = false;
    return;
  }
  Uses& u = uses();
  for (;;) {
    u.active.fetch_add(1);
    if (!u.forking.load()) return;
    // A fork is under way: step back, and wait until it is done.
    leave();
    std::unique_lock<std::mutex> lock(u.mu);
    u.cv.wait(lock, [&] { return !u.forking.load(); });
  }
}

void SqliteUse::leave() {
  Uses& u = uses();
  if (u.active.fetch_sub(1) == 1 && u.forking.load()) {
    std::lock_guard<std::mutex> lock(u.mu);
    u.cv.notify_all();
  }
}

SqliteUse::~SqliteUse() {
  if (entered_ && depth > 0) --depth;
  if (counted_) leave();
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

}  // namespace sqlite_fork

}  // namespace tarvon
