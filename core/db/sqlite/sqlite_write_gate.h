// SqliteWriteGate: the turn the immediate writers of one process take
// before SQLite's own lock (sqlite_storage.h), handed over in the order the
// writers asked for it.
//
// A plain mutex lets a thread that has just let go take it again at once,
// ahead of one that has waited: a process whose claims and completions
// write back to back kept its heartbeat (and any other occasional writer)
// waiting while they took a hundred turns, long enough on a loaded machine
// for its beats to lapse. Here a writer that asks while others wait queues
// behind them, so that each waits at most for the turns asked for before
// its own.
//
// Recursive (the thread holding it may take it again) and timed, so that
// a writer whose call deadline passes while it waits gives up and leaves
// the queue (core/base/call_deadline.h). Meets the standard Lockable and
// TimedLockable requirements (std::unique_lock, std::lock_guard). After a
// fork the child constructs it anew (sqlite_checkpointer.cc).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvon {

class SqliteWriteGate {
 public:
  void lock() { (void)take(std::nullopt); }
  // Only when the gate is free and nobody waits for it (or this thread
  // holds it).
  bool try_lock();
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& at) {
    return take(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(at - Clock::now()));
  }
  void unlock();
  // The writers waiting for their turn (a probe for tests).
  size_t waiting();

 private:
  bool take(std::optional<std::chrono::steady_clock::time_point> until);

  std::mutex mu_;
  std::condition_variable turn_;
  std::thread::id owner_;
  uint32_t depth_ = 0;
  uint64_t next_ticket_ = 0;
  // The tickets of the writers waiting, in the order they asked.
  std::deque<uint64_t> waiting_;
};

}  // namespace tarvon
