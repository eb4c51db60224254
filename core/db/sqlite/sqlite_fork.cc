#include "core/db/sqlite/sqlite_fork.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "core/base/fork_guard.h"
#include "core/db/sqlite/sqlite_checkpointer.h"
#include "core/db/sqlite/sqlite_pool.h"

namespace tarvon {
namespace {

struct Uses {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t active = 0;
  bool forking = false;
  std::vector<SqlitePool*> pools;
};

Uses& uses() {
  static Uses* u = new Uses;  // never destroyed: a fork may come during exit
  return *u;
}

// The uses the calling thread has under way: only the outermost counts.
thread_local uint32_t depth = 0;

void before_fork() {
  Uses& u = uses();
  std::unique_lock<std::mutex> lock(u.mu);
  u.forking = true;
  u.cv.wait(lock, [&] { return u.active == 0; });
  for (SqlitePool* pool : u.pools) pool->fork_prepare();
  // Kept until the fork is done: no pool comes or goes meanwhile.
  lock.release();
}

void after_fork_parent() {
  Uses& u = uses();
  for (SqlitePool* pool : u.pools) pool->fork_parent();
  u.forking = false;
  u.mu.unlock();
  u.cv.notify_all();
}

void after_fork_child() {
  Uses& u = uses();
  for (SqlitePool* pool : u.pools) pool->fork_child();
  u.forking = false;
  u.active = 0;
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
  std::unique_lock<std::mutex> lock(u.mu);
  u.cv.wait(lock, [&] { return !u.forking; });
  ++u.active;
}

SqliteUse::~SqliteUse() {
  if (entered_ && depth > 0) --depth;
  if (!counted_) return;
  Uses& u = uses();
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(u.mu);
    last = --u.active == 0 && u.forking;
  }
  if (last) u.cv.notify_all();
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
